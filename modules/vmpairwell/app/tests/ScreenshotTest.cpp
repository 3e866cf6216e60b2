// Pictures of the shell's small windows (scripts/screenshots collects them),
// each checked for what it shows.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>

#include "AboutDlg.h"
#include "BCGPButtonEx.h"
#include "CustomToolTipCtrl.h"
#include "DlgFirstSyncTypeWarning.h"
#include "DlgOfflineModeWarning.h"
#include "DlgPopupSynchroNotification.h"
#include "DlgProgramSettings.h"
#include "MainToolbar.h"
#include "NotificationWindow.h"
#include "Settings.h"
#include "WindowShots.h"

using WindowShots::ShowsText;

namespace {
// The pictures go into the directory the build names in VMAPP_SCREENSHOT_DIR; the tests below use
// the call for the saved picture and ignore the returned image.
QImage Save(QWidget& w, const char* name) { return WindowShots::Save(w, name, VMAPP_SCREENSHOT_DIR); }
}  // namespace

TEST(Screenshot, SettingsDialog) {
  // HOME must be set, because a std::string cannot be built from a null pointer.
  CRefCountPtr<CSettings> settings(new CSettings(std::string(getenv("HOME")) + "/shot.dat"));
  settings->SetAutoSync(true);
  settings->SetShowNotificationWindow(false);
  settings->SetListeningPort(6001);
  CDlgProgramSettings dlg(settings);
  // The module path goes in before OnInitDialog, as in the other settings dialog tests, since the
  // state of the start-up box is judged against it.
  dlg.SetModulePath("/opt/pairwell/VmPairwell");
  dlg.OnInitDialog();
  Save(dlg, "app_settings_dialog");
  EXPECT_EQ("6001", dlg.Port()->text().toStdString());
  EXPECT_TRUE(dlg.AutoSync()->isChecked());
  EXPECT_FALSE(dlg.Notification()->isChecked());
  for (const char* text : {"Launch at log-in", "Autosync", "Show notification window during synchronization",
                           "Always minimize to tray when closing the program window"})
    EXPECT_TRUE(ShowsText(dlg, text)) << text;
  // The start-up switch in this desktop's words, in the box and its tips.
  dlg.ToolTips()->OnShow(dlg.AutoStart());
  // GetDescription takes no control and answers for the one last handed to OnShow, so OnShow has
  // to come first.
  EXPECT_EQ("Launch at log-in", dlg.ToolTips()->GetToolText(dlg.AutoStart()));
  EXPECT_EQ("Select this option to launch the program when you log in (an entry in the desktop's autostart).",
            dlg.ToolTips()->GetDescription());
  // The element type is spelled out so that pointers to different widget classes fit into one
  // list.
  for (QWidget* control : std::initializer_list<QWidget*>{dlg.AutoStart(), dlg.LaunchMinimized(), dlg.MinimizeToTray(),
                                                          dlg.AutoSync(), dlg.Notification(), dlg.Port()}) {
    dlg.ToolTips()->OnShow(control);
    // Label and description are joined so that one search covers both; npos means the word occurs
    // in neither.
    EXPECT_EQ(std::string::npos, (dlg.ToolTips()->GetToolText(control) + dlg.ToolTips()->GetDescription()).find("Windows"))
        << dlg.ToolTips()->GetDescription();
  }
  // The message after << is evaluated only when the check fails, so [0] is not reached while the
  // list is empty.
  EXPECT_TRUE(WindowShots::OverlappingTexts(dlg).empty()) << WindowShots::OverlappingTexts(dlg)[0];
}

TEST(Screenshot, AboutBox) {
  CAboutDlg about;
  about.OnInitDialog();
  Save(about, "app_about_box");
  EXPECT_EQ("Velmora Pairwell", about.Title()->text().toStdString());
  // Only the prefix is compared, which leaves the test independent of the version number itself.
  EXPECT_TRUE(about.Version()->text().startsWith("Version "));
  EXPECT_TRUE(WindowShots::Shown(about.Version()));
}

TEST(Screenshot, NotificationPopUp) {
  auto* popup = new CNotificationWindow;
  // An ASSERT, because the picture and the text checks below need a window that was really shown.
  ASSERT_TRUE(popup->Show(nullptr, "Pairwell", "Synchronizing Outlook items with computer OFFICE"));
  // Full opacity is forced before the picture, whatever opacity the window has after Show.
  popup->setWindowOpacity(1.0);
  Save(*popup, "app_notification_window");
  EXPECT_TRUE(ShowsText(*popup, "Pairwell"));
  EXPECT_TRUE(ShowsText(*popup, "Synchronizing Outlook items with computer OFFICE"));
  popup->close();
}

TEST(Screenshot, WarningDialogs) {
  CDlgFirstSyncTypeWarning mixing;
  mixing.OnInitDialog();
  Save(mixing, "app_first_sync_warning");
  EXPECT_TRUE(WindowShots::Shown(mixing.Link()));
  EXPECT_TRUE(WindowShots::OverlappingTexts(mixing).empty()) << WindowShots::OverlappingTexts(mixing)[0];

  // The host name given here must turn up inside the warning sentence checked below.
  CDlgOfflineModeWarning offline("OFFICE-PC");
  offline.OnInitDialog();
  Save(offline, "app_offline_warning");
  EXPECT_TRUE(ShowsText(offline,
                        "Remote host OFFICE-PC is not responding. Make sure it is online and Velmora Pairwell is running."));
  EXPECT_TRUE(WindowShots::Shown(offline.Text()));
  EXPECT_TRUE(WindowShots::OverlappingTexts(offline).empty()) << WindowShots::OverlappingTexts(offline)[0];
}

TEST(Screenshot, SyncMenuItemsAreTallAndWithoutPictures) {
  QWidget main;
  main.resize(580, 120);
  UI::CMainToolbar toolbar;
  // The toolbar must exist before GetButton can hand out its buttons, so a failed Create ends the
  // test here.
  ASSERT_EQ(1, toolbar.Create(&main, QRect(0, 0, 580, 100)));
  auto* sync = static_cast<UI::CMainToolbarSplitButton*>(toolbar.GetButton(0));
  CMRUSynchroGroupsListPtr recent(new CMRUSynchroGroupsList());
  // Add puts the newest partner in front: OFFICE-PC goes in first and LAPTOP second, so the menu
  // lists LAPTOP above OFFICE-PC.
  for (const char* name : {"OFFICE-PC", "LAPTOP"}) recent->Add(CSynchroGroupPtr(new CSynchroGroup(name)));
  sync->SetRecentPartners(recent);
  // The menu is filled from the recent partners at this call, so the list is set before it and the
  // menu is fetched after it.
  ASSERT_TRUE(sync->OnBeforeShowMenu());
  QMenu& menu = *sync->GetMenu();
  UI::ApplyToolbarMenuMetrics(menu);
  // popup returns at once, unlike exec, so the events are processed by hand to get the menu laid
  // out and painted before it is saved and measured.
  menu.popup(QPoint(0, 0));
  QApplication::processEvents();
  Save(menu, "app_toolbar_sync_menu");
  std::vector<std::string> texts;
  for (QAction* a : menu.actions()) {
    texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    // A separator counts only for the order of the entries; the height and picture rules are for
    // real items.
    if (a->isSeparator()) continue;
    EXPECT_GE(menu.actionGeometry(a).height(), 32) << a->text().toStdString();
    // An action may carry an icon as long as the menu does not display it.
    EXPECT_TRUE(a->icon().isNull() || !a->isIconVisibleInMenu());
  }
  // The most recent partner first.
  EXPECT_EQ((std::vector<std::string>{"Sync with LAPTOP", "Sync with OFFICE-PC", "-", "Sync with other machine"}),
            texts);
  menu.close();
}
