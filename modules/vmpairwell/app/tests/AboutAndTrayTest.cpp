/*
 * Checks the About box's version text and layout, the tray icon's frames, balloon and menu, and
 * how the icon and the start pop-up follow the engine host. The earlier tests call the objects
 * directly. The last one changes the host's state, mostly from worker threads that it joins, then
 * runs the event loop so that the reports are handled before the icon or pop-up is read.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <fstream>
#include <thread>

#include "AboutDlg.h"
#include "DlgPopupSynchroNotification.h"
#include "NotificationWindow.h"
#include "SyncEngineHost.h"
#include "TrayIcon.h"
#include "winsys.h"

TEST(AboutBox, VersionFromTheProgramsVersionRecord) {
  // This test program carries a version record like the program does.
  std::string expected = std::string("Version ") + VMAPP_PROJECT_VERSION;
  while (std::count(expected.begin(), expected.end(), '.') < 3) expected += ".0";
  EXPECT_EQ(expected, CAboutDlg::VersionText(Platform::ModuleFileName()));

  // A file without a record shows four zeros.
  std::string plain = std::string(getenv("HOME")) + "/plain.bin";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // VersionText reads the file.
  std::ofstream(plain) << "no version here";
  EXPECT_EQ("Version 0.0.0.0", CAboutDlg::VersionText(plain));

  CAboutDlg dlg;
  dlg.OnInitDialog();
  EXPECT_EQ(QSize(440, 280), dlg.size());
  EXPECT_EQ(expected, dlg.Version()->text().toStdString());
  // QRect::bottom() is the last row inside the title, so adding 2 leaves one empty row between the
  // labels.
  EXPECT_EQ(dlg.Title()->geometry().bottom() + 2, dlg.Version()->y());
}

TEST(TrayIcon, AnimatesWhileRunningAndShowsThePartnersState) {
  QObject window;
  CTrayIcon tray;
  tray.Add(&window);
  EXPECT_TRUE(tray.IsAdded());
  EXPECT_EQ(269u, tray.GetCurrentIconId());
  std::vector<unsigned> frames;
  // Five ticks from icon 269 show the wrap: after 272 comes 269 again, then 270.
  for (int i = 0; i < 5; ++i) frames.push_back(tray.OnTimer(true, true, true));
  EXPECT_EQ((std::vector<unsigned>{270, 271, 272, 269, 270}), frames);
  struct Case {
    bool online, partnership;
    unsigned icon;
  } cases[] = {{true, true, 269}, {true, false, 318}, {false, true, 318}, {false, false, 318}};
  // The animation stopped at 270, so the first case also shows that an idle tick returns to 269.
  // Either flag false gives 318.
  for (const Case& c : cases) EXPECT_EQ(c.icon, tray.OnTimer(false, c.online, c.partnership));
  tray.Remove();
  EXPECT_FALSE(tray.IsAdded());
}

TEST(TrayIcon, BalloonTextTrimmedAndBounded) {
  QObject window;
  CTrayIcon tray;
  tray.Add(&window);
  // Only spaces: nothing is left after trimming, so no balloon is shown and the text stays empty.
  EXPECT_FALSE(tray.ShowBalloon("   "));
  EXPECT_TRUE(tray.GetBalloonText().empty());
  EXPECT_TRUE(tray.ShowBalloon("  Velmora Pairwell is still working in the system tray "));
  EXPECT_EQ("Velmora Pairwell is still working in the system tray", tray.GetBalloonText());
  EXPECT_EQ("Velmora Pairwell", tray.GetBalloonTitle());
  EXPECT_TRUE(tray.ShowBalloon(std::string(400, 'x')));
  EXPECT_EQ(255u, tray.GetBalloonText().size());
}

TEST(TrayIcon, MenuRestoreDefaultThenExit) {
  QWidget owner;
  // Declared after owner, the pointer deletes the menu first, so a parent link to owner cannot
  // delete it twice.
  std::unique_ptr<QMenu> menu(CTrayIcon::CreateMenu(&owner));
  auto actions = menu->actions();
  ASSERT_EQ(3, actions.size());
  EXPECT_EQ("Restore", actions[0]->text().toStdString());
  EXPECT_EQ(32813u, actions[0]->data().toUInt());
  EXPECT_EQ(menu->defaultAction(), actions[0]);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(32814u, actions[2]->data().toUInt());
}

// The icon and the start-of-run pop-up watch the engine host: a report from
// any thread shows on the UI thread, and nothing reaches them once they stop
// watching.
TEST(TrayIcon, AndTheStartPopupFollowTheEngineHost) {
  CSettingsPtr settings(new CSettings(std::string(getenv("HOME")) + "/tray-host.dat"));
  settings->SetListeningPort(0);
  settings->SetShowNotificationWindow(true);
  CSynchroGroupPtr group(new CSynchroGroup("OFFICE"));
  settings->SetActiveSynchroGroup(group);
  auto host = std::make_shared<Sync::CSyncEngineHost>(settings, IMessageStorePtr());
  auto pump = [] {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  };

  QObject window;
  CTrayIcon tray;
  tray.Add(&window);
  tray.Watch(host.get());
  std::thread([&] {
    host->SetOnlineState(true);
    host->SetPartnershipState(true);
  }).join();
  pump();
  EXPECT_EQ(269u, tray.GetCurrentIconId());
  std::thread([&] { host->SetOnlineState(false); }).join();
  pump();
  EXPECT_EQ(318u, tray.GetCurrentIconId());

  {
    CSyncStartNotifier notifier(*host);
    // The report below carries no state of its own, so the indicator must already say running.
    host->GetContext()->GetSynchroIndicator()->Set(true, 1);
    std::thread([&] { host->OnSynchroStateChanged(); }).join();
    pump();
    ASSERT_TRUE(notifier.GetLastPopup());
    EXPECT_EQ("Synchronizing Outlook items with computer OFFICE",
              notifier.GetLastPopup()->GetDialog()->Message()->text().toStdString());
    notifier.GetLastPopup()->close();
  }
  // The run ended with the partner gone: the icon says offline again.
  host->SetOnlineState(false);
  pump();
  EXPECT_EQ(318u, tray.GetCurrentIconId());

  tray.Unwatch();
  // Both states true would bring back 269 if the icon still listened; 318 shows that it does not.
  host->SetPartnershipState(true);
  host->SetOnlineState(true);
  pump();
  EXPECT_EQ(318u, tray.GetCurrentIconId());
  tray.Remove();
}
