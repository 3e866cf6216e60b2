// The "Advanced Settings" dialog: five switches, the listening port, and the
// program's entry in the current user's start-up list.
#pragma once

#include <QDialog>
#include <string>

#include "CRefCountPtr.h"
#include "ImageEx.h"
#include "Settings.h"

class QLineEdit;
class QLabel;
class VmHyperLink;

namespace UI {
class CBCGPButtonEx;
class CImageButton;
class CCustomToolTipCtrl;
class CStaticTooltip;
}  // namespace UI

// The program's value under the current user's Run key.
class CStartupEntry {
 public:
  static const char kRunKey[];
  static const char kValueName[];

  // Whether the Run value starts this program (modulePath), and whether it
  // starts it minimised ("/silent" after the path).
  static bool Read(const std::string& modulePath, bool& minimized);
  // Writes "\"modulePath\"" (plus " /silent") when enabled, else deletes the
  // value. Failures are silent, as the dialog's are; false reports one.
  static bool Write(const std::string& modulePath, bool enabled, bool minimized);
  // What Read decides for a value's text.
  static bool Matches(const std::string& value, const std::string& modulePath, bool& minimized);
};

class CDlgProgramSettings : public QDialog {
  Q_OBJECT
 public:
  enum { IDD = 108 };

  CDlgProgramSettings(CRefCountPtr<CSettings> settings, QWidget* parent = nullptr);
  ~CDlgProgramSettings() override;

  // The program file the start-up entry names (the running program unless set).
  void SetModulePath(const std::string& path) { m_modulePath = path; }

  // What the dialog does when it opens (also run by exec()).
  void OnInitDialog();
  // OK: false when the port is not an integer (the dialog stays open).
  bool OnOK();
  void OnCancel();
  void OnAutoStartClicked();

  // Controls, by their dialog ids (tests drive them).
  UI::CBCGPButtonEx* AutoStart() const { return m_autoStart; }        // 1038
  UI::CBCGPButtonEx* LaunchMinimized() const { return m_minimized; }  // 1118
  UI::CBCGPButtonEx* MinimizeToTray() const { return m_toTray; }      // 1039
  UI::CBCGPButtonEx* AutoSync() const { return m_autoSync; }          // 1041
  UI::CBCGPButtonEx* Notification() const { return m_notify; }        // 1042
  QLineEdit* Port() const { return m_port; }                          // 1040
  UI::CCustomToolTipCtrl* ToolTips() const { return m_toolTip; }
  VmHyperLink* LearnMore() const { return m_learnMore; }

  int exec() override;
  void done(int r) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void BuildControls();

  CRefCountPtr<CSettings> m_settings;
  std::string m_modulePath;
  bool m_initialised = false;
  UI::CBCGPButtonEx* m_autoStart = nullptr;
  UI::CBCGPButtonEx* m_minimized = nullptr;
  UI::CBCGPButtonEx* m_toTray = nullptr;
  UI::CBCGPButtonEx* m_autoSync = nullptr;
  UI::CBCGPButtonEx* m_notify = nullptr;
  QLineEdit* m_port = nullptr;
  QLabel* m_frame = nullptr;  // 1103
  UI::CImageButton* m_ok = nullptr;
  UI::CImageButton* m_cancel = nullptr;
  UI::CCustomToolTipCtrl* m_toolTip = nullptr;
  VmHyperLink* m_learnMore = nullptr;
  CImageEx m_picture;
};
