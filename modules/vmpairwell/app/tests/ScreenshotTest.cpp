// Pictures of the shell's windows for a person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>

#include "AboutDlg.h"
#include "DlgFirstSyncTypeWarning.h"
#include "DlgProgramSettings.h"
#include "MainToolbar.h"
#include "NotificationFieldCtrl.h"
#include "NotificationWindow.h"
#include "Settings.h"

namespace {
void Save(QWidget& w, const char* name) {
  QDir().mkpath(VMAPP_SCREENSHOT_DIR);
  QString path = QString(VMAPP_SCREENSHOT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(w.grab().save(path)) << path.toStdString();
}
}  // namespace

TEST(Screenshot, ShellWindows) {
  CRefCountPtr<CSettings> settings(new CSettings(std::string(getenv("HOME")) + "/shot.dat"));
  settings->SetAutoSync(true);
  CDlgProgramSettings dlg(settings);
  dlg.SetModulePath("/opt/pairwell/VmPairwell");
  dlg.OnInitDialog();
  Save(dlg, "app_settings_dialog");

  CAboutDlg about;
  about.OnInitDialog();
  Save(about, "app_about_box");

  QWidget main;
  main.resize(640, 160);
  main.setAutoFillBackground(true);
  main.setPalette(QPalette(Qt::white));
  UI::CMainToolbar toolbar;
  ASSERT_EQ(1, toolbar.Create(&main, QRect(0, 0, 640, 104)));
  static_cast<UI::CMainToolbarButton*>(toolbar.GetButton(1))->SetHighlighted(true);
  UI::CNotificationFieldCtrl field;
  field.Create(QRect(20, 112, 600, 40), &main);
  field.m_text = "The currently installed versions of the program are not compatible.";
  Save(main, "app_toolbar");

  CNotificationWindow* popup = new CNotificationWindow;
  popup->Show(nullptr, "Pairwell", "Synchronizing Outlook items with computer OFFICE");
  popup->setWindowOpacity(1.0);
  Save(*popup, "app_notification_window");
  popup->close();

  CDlgFirstSyncTypeWarning warning;
  warning.OnInitDialog();
  Save(warning, "app_first_sync_warning");
}
