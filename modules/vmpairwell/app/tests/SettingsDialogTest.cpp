/*
 * Drives the settings dialog without running it modally: each test fills the controls, calls OnOK
 * or OnCancel directly and then looks at what was stored. Results land in two places, the shared
 * CSettings object and the start-up entry, which appears as a .desktop file in the autostart
 * folder. That entry outlives a single test, so the fixture removes it before each one. The module
 * path must be set before OnInitDialog, because an entry counts as this program's only when the
 * paths agree.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "BCGPButtonEx.h"
#include "CustomToolTipCtrl.h"
#include "DlgProgramSettings.h"
#include "winsys.h"

namespace {

// The space in the path means the written command works only if the path is quoted.
const char kModule[] = "/opt/Velmora Pairwell/bin/VmPairwell";

// Gives an empty string when the folder is missing or holds no .desktop file; with several, the
// last one readdir returns wins.
std::string AutostartFile() {
  std::string dir = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart";
  DIR* d = opendir(dir.c_str());
  if (!d) return std::string();
  std::string found;
  while (dirent* e = readdir(d)) {
    std::string f = e->d_name;
    // The size test keeps size() - 8 from wrapping around on short names and passes over a bare
    // ".desktop"; "a.desktop" has 9 characters and is compared from position 1.
    if (f.size() > 8 && f.compare(f.size() - 8, 8, ".desktop") == 0) found = dir + "/" + f;
  }
  closedir(d);
  return found;
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the second argument false, Write removes the entry, so nothing left by an earlier test
    // ticks the start-up box.
    CStartupEntry::Write(kModule, false, false);
    m_settings = new CSettings(std::string(getenv("HOME")) + "/Settings.dat");
  }
  CRefCountPtr<CSettings> m_settings;
};

TEST_F(SettingsDialogTest, LoadsTheSettingsAndSavesThemWithTheStartupEntry) {
  m_settings->SetAutoSync(true);
  m_settings->SetMinimizeToTray(false);
  m_settings->SetShowNotificationWindow(true);
  m_settings->SetListeningPort(6001);
  {
    CDlgProgramSettings dlg(m_settings);
    dlg.SetModulePath(kModule);
    dlg.OnInitDialog();
    EXPECT_EQ(1, dlg.AutoSync()->GetCheck());
    EXPECT_EQ(0, dlg.MinimizeToTray()->GetCheck());
    EXPECT_EQ(1, dlg.Notification()->GetCheck());
    EXPECT_EQ("6001", dlg.Port()->text().toStdString());
    EXPECT_EQ(0, dlg.AutoStart()->GetCheck());
    // Without an entry the box is ticked in advance but disabled, so ticking start-up alone later
    // gives a minimized launch.
    EXPECT_EQ(1, dlg.LaunchMinimized()->GetCheck());
    EXPECT_FALSE(dlg.LaunchMinimized()->isEnabled());  // only with start-up ticked
    // An empty tool text yields an empty string and fails the comparison; otherwise OnShow selects
    // the control whose description is read.
    EXPECT_EQ("Select this option to let the program synchronize Outlook items automatically.",
              dlg.ToolTips()->GetToolText(dlg.AutoSync()).empty() ? std::string() : [&] {
                dlg.ToolTips()->OnShow(dlg.AutoSync());
                return dlg.ToolTips()->GetDescription();
              }());

    dlg.AutoStart()->SetCheck(1);
    // The click handler is what enables the minimized box, so it is run by hand after the tick.
    dlg.OnAutoStartClicked();
    EXPECT_TRUE(dlg.LaunchMinimized()->isEnabled());
    dlg.AutoSync()->SetCheck(0);
    dlg.MinimizeToTray()->SetCheck(1);
    dlg.Notification()->SetCheck(0);
    dlg.Port()->setText("7000");
    ASSERT_TRUE(dlg.OnOK());
  }
  EXPECT_FALSE(m_settings->GetAutoSync());
  EXPECT_TRUE(m_settings->GetMinimizeToTray());
  EXPECT_FALSE(m_settings->GetShowNotificationWindow());
  EXPECT_EQ(7000, m_settings->GetListeningPort());

  // Starts as false, so a true below can only have come from Read.
  bool minimized = false;
  ASSERT_TRUE(CStartupEntry::Read(kModule, minimized));
  EXPECT_TRUE(minimized);
  std::string file = AutostartFile();
  ASSERT_FALSE(file.empty());
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(std::string::npos, content.str().find("/silent")) << content.str();
#ifdef DESKTOP_FILE_VALIDATE
  // The single quotes keep the path one shell word, and 2>&1 is needed because popen reads
  // standard output only.
  std::string cmd = std::string(DESKTOP_FILE_VALIDATE) + " '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the wait status, which is 0 only for a normal exit with code 0.
  EXPECT_EQ(0, pclose(p)) << out;
  EXPECT_EQ(std::string::npos, out.find("error")) << out;
#endif

  // Reopened: the entry is recognised; unticking start-up removes it.
  CDlgProgramSettings again(m_settings);
  again.SetModulePath(kModule);
  again.OnInitDialog();
  EXPECT_EQ(1, again.AutoStart()->GetCheck());
  EXPECT_EQ(1, again.LaunchMinimized()->GetCheck());
  // Only the minimized box is unticked here: the entry stays and is rewritten without the switch,
  // so Read still succeeds but reports false.
  again.LaunchMinimized()->SetCheck(0);
  ASSERT_TRUE(again.OnOK());
  ASSERT_TRUE(CStartupEntry::Read(kModule, minimized));
  EXPECT_FALSE(minimized);
}

TEST_F(SettingsDialogTest, AnotherCopysEntryIsNotOursButOkReplacesIt) {
  ASSERT_TRUE(CStartupEntry::Write("/home/someone/VmPairwell", true, true));
  CDlgProgramSettings dlg(m_settings);
  dlg.SetModulePath(kModule);
  dlg.OnInitDialog();
  EXPECT_EQ(0, dlg.AutoStart()->GetCheck());
  // The box is unticked, so OK removes the entry even though it names another path.
  ASSERT_TRUE(dlg.OnOK());
  bool minimized = false;
  EXPECT_FALSE(CStartupEntry::Read("/home/someone/VmPairwell", minimized));
  EXPECT_TRUE(AutostartFile().empty());
}

TEST_F(SettingsDialogTest, BadPortKeepsTheDialogOpenAndCancelChangesNothing) {
  std::string shown;
  // The handler answers in place of a real box and writes to a local string, so the old one must
  // be back before the test ends. The checks in between are EXPECTs, which do not return early.
  auto old = Platform::SetMessageBoxHandler([&](HWND, const std::string& text, const std::string&, UINT) {
    shown = text;
    return IDOK;
  });
  m_settings->SetListeningPort(5998);
  CDlgProgramSettings dlg(m_settings);
  dlg.SetModulePath(kModule);
  dlg.OnInitDialog();
  dlg.AutoSync()->SetCheck(1);
  dlg.AutoStart()->SetCheck(1);
  // Text that is no whole number gets the first message; a number outside the range gets the
  // second. "-1" parses, so it is a range error, and 65536 is the first value past the top.
  struct {
    const char* text;
    const char* message;
  } bad[] = {{"", "Enter an integer."},
             {"12ab", "Enter an integer."},
             {"port", "Enter an integer."},
             {"0", "Enter a port number between 1 and 65535."},
             {"-1", "Enter a port number between 1 and 65535."},
             {"65536", "Enter a port number between 1 and 65535."},
             {"70000", "Enter a port number between 1 and 65535."}};
  for (const auto& b : bad) {
    // Cleared each round so that a message from the previous value cannot satisfy the check.
    shown.clear();
    dlg.Port()->setText(b.text);
    EXPECT_FALSE(dlg.OnOK()) << b.text;
    EXPECT_EQ(b.message, shown);
  }
  // AutoSync was ticked above, yet a refused OK stores none of the controls, not just the port.
  EXPECT_FALSE(m_settings->GetAutoSync());
  dlg.OnCancel();
  EXPECT_FALSE(m_settings->GetAutoSync());
  EXPECT_EQ(5998, m_settings->GetListeningPort());
  bool minimized = false;
  EXPECT_FALSE(CStartupEntry::Read(kModule, minimized));
  Platform::SetMessageBoxHandler(old);
}

}  // namespace
