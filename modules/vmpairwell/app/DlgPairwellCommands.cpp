// The main window's commands: the toolbar's, the switches' and the tray
// menu's. Each opens what the user must see (wizards, warnings, settings)
// and hands the change to the engine host; the window shows the result when
// the host reports it.
#include <QApplication>

#include "AboutDlg.h"
#include "CLogFile.h"
#include "DlgOfflineModeWarning.h"
#include "DlgPairwell.h"
#include "DlgProgramSettings.h"
#include "GlobalObjects.h"
#include "MainToolbar.h"
#include "NewSyncConfigWizard.h"
#include "PartnershipEditorWizard.h"
#include "VmExceptionText.h"
#include "VmFsPathT.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace {

std::string Str(UINT id) { return Platform::LoadResString(id); }

// The log is a convenience here: an exception from opening or writing it is swallowed, so a
// failing log cannot stop the command that wanted to report.
void LogInfo(const std::string& text) {
  try {
    Patterns::CMeyersSingletonT<CLogFile>::Instance().LogInfo(text);
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------- commands

bool CDlgPairwell::OnCmdMsg(UINT id, int /*code*/) {
  // True means the command was taken. An id outside these cases and the recent range returns false
  // and changes nothing.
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
      // The first recent entry has its own case above and synchronises instead of switching, so
      // the index passed here starts at 1. For example, ID_RECENT_FIRST + 2 switches to index 2.
      // ID_RECENT_LAST still belongs to the range.
      if (id > ID_RECENT_FIRST && id <= ID_RECENT_LAST) {
        SwitchToRecentGroup(static_cast<int>(id - ID_RECENT_FIRST));
        return true;
      }
      return false;
  }
}

// Returns true only when the wizard finished and its group was handed to the host. Callers stop on
// false, which covers both a cancelled wizard and a program that is ending. It may throw, and its
// callers in this unit run it inside HandleCommandException.
bool CDlgPairwell::DisplayConfigurationWizard() {
  m_wizardOpen = true;
  // Resets both wizard members on every way out, the throw below included. RunNewSyncConfigWizard
  // leaves m_openWizard set to a local object of its own and relies on this reset.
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
  // OnExit closes the wizard from inside its event loop, so exec() returns here while the program
  // is already ending. Leaving now keeps the host and the window untouched; without this test the
  // window would be shown and activated again.
  if (m_exitRequested) return false;
  if (result == kWizardFinished) {
    if (!group)
      throw Error::VmExceptionText(Str(287), "DlgPairwell", "CDlgPairwell::DisplayConfigurationWizard", __LINE__);
    {
      // The wait cursor covers just the host call, and the braces end it before the window is
      // updated.
      CWaitCursor wait;
      m_host->SetPartnership(group);
    }
    // The first synchronisation starts once the partner has accepted.
    m_firstSyncPending = true;
    m_partnerName->setText(QString::fromStdString(group->GetName()));
    BeginConnecting();
    OnStatusRefresh();
    ShowAndActivate();
    return true;
  }
  ShowAndActivate();
  CenterWindow();
  return false;
}

// One command both starts and stops a run. A known partner that is offline gets only the warning.
// With no group yet the wizard must finish first, and the group is then read again from the
// settings because the local pointer is still null.
void CDlgPairwell::OnSynchronize() {
  HandleCommandException(
      [this] {
        CSynchroGroupPtr group = Settings()->GetActiveSynchroGroup();
        if (group && !m_host->IsOnline()) {
          RunOfflineModeWarning();
          return;
        }
        if (!group) {
          if (!DisplayConfigurationWizard()) return;
          group = Settings()->GetActiveSynchroGroup();
        }
        if (IsRunning()) {
          m_host->AbortSynchro();
        } else {
          m_host->RequestSynchro();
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
        m_host->RequestSynchro();
        ReloadFolderList(Settings()->GetActiveSynchroGroup());
        m_toolbar->SetRecentPartners(Settings()->GetMRUSynchroGroupsList());
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnBnClickedToolbarEditFolders() {
  HandleCommandException(
      [this] {
        CSynchroGroupPtr group = Settings()->GetActiveSynchroGroup();
        if (!group) {
          MessageBoxA(nullptr, Str(170).c_str(), kTitle, MB_OK);
          return;
        }
        if (IsRunning()) {
          MessageBoxA(nullptr, Str(171).c_str(), kTitle, MB_OK);
          return;
        }
        // Taken once, before the wizard opens, so the wizard and the decision after it work from
        // the same answer even if the connection changes while the user is editing.
        bool online = m_host->IsOnline();
        CSynchroGroupPtr edited;
        // The wizard gets a clone and hands its result back through edited, which stays null
        // unless the wizard finished. An offline session passes nothing on to the host or the
        // folder list, even when it is finished.
        int result = RunPartnershipEditorWizard(group->Clone(), online, edited);
        if (result == kWizardFinished && online) {
          if (!edited)
            throw Error::VmExceptionText(Str(172), "DlgPairwell", "CDlgPairwell::OnBnClickedToolbarEditFolders",
                                         __LINE__);
          ReloadFolderList(edited);
          m_host->EditPartnership(edited);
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
        CSynchroGroupPtr group;
        {
          CWaitCursor wait;
          group = m_host->SwitchToRecent(index);
        }
        // A null group means there was no switch, so the pending first run, the toolbar's list and
        // the status stay as they were.
        if (!group) return;
        m_firstSyncPending = false;  // the switch asks for its own run
        m_toolbar->SetRecentPartners(Settings()->GetMRUSynchroGroupsList());
        ReloadFolderList(group);
        BeginConnecting();
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnProgramSettings() {
  HandleCommandException(
      [this] {
        if (RunProgramSettings() != QDialog::Accepted) return;
        m_host->ApplySettings();
        // Must follow the dialog: the menu is built from the minimise-to-tray setting, which may
        // just have changed.
        UpdateSystemMenu();
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnToggleAutoSync() {
  HandleCommandException(
      [this] {
        m_host->SetAutoSync(!Settings()->GetAutoSync());
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnShowDetails() {
  if (m_detailsShown)
    HideDetails();
  else
    ShowDetails();
  // ShowDetails and HideDetails have already flipped m_detailsShown; the repaint makes paintEvent
  // pick the matching arrow picture.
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
  // Brings the configuration wizard to the front rather than the window behind it. The partnership
  // editor sets m_openWizard but not m_wizardOpen, so while it is open the main window is restored
  // instead.
  if (m_wizardOpen && m_openWizard) {
    m_openWizard->show();
    m_openWizard->raise();
    m_openWizard->activateWindow();
    return;
  }
  ShowAndActivate();
}

void CDlgPairwell::OnExit() {
  // Set before the wizard is closed, because DisplayConfigurationWizard tests it as soon as the
  // wizard's exec() returns.
  m_exitRequested = true;
  // An open wizard ends as if cancelled; the code that opened it sees the
  // request and goes no further.
  if (m_openWizard) m_openWizard->close();
  done(0);
  PostQuitMessage(0);
}

void CDlgPairwell::OnClose() {
  // Without a tray on the desktop, hiding would leave no way back.
  if (!Settings()->GetMinimizeToTray() || !CTrayIcon::IsAvailable()) {
    done(0);
    PostQuitMessage(0);
    return;
  }
  hide();
  m_trayIcon.ShowBalloon(Str(132));
}

// ---------------------------------------------------------------- modal windows

int CDlgPairwell::RunNewSyncConfigWizard(bool showWelcome, CSynchroGroupPtr& group) {
  CNewSyncConfigWizard wizard(m_host->GetContext(), Settings(), showWelcome ? TRUE : FALSE);
  wizard.SetNetworkEnumThread(CGlobalObjects::Instance().GetNetworkEnumThread());
  // The wizard lives on this stack frame, so the pointer is good only until the return. The
  // caller's ClearFlag takes it back.
  m_openWizard = &wizard;
  int result = wizard.exec();
  // On any other result the caller's group is left as it was.
  if (result == kWizardFinished) group = wizard.GetSynchroGroup();
  return result;
}

int CDlgPairwell::RunPartnershipEditorWizard(const CSynchroGroupPtr& copy, bool online, CSynchroGroupPtr& edited) {
  CPartnershipEditorWizard wizard(m_host->GetContext(), copy, Settings(), online ? 1 : 0);
  m_openWizard = &wizard;
  int result = wizard.exec();
  // Cleared here because this wizard's caller has no ClearFlag; OnExit would otherwise call
  // close() on an object that is gone.
  m_openWizard = nullptr;
  if (result == kWizardFinished) edited = wizard.GetSynchroGroup();
  return result;
}

int CDlgPairwell::RunOfflineModeWarning() {
  // The notice names the computer that does not answer.
  CSynchroGroupPtr group = Settings()->GetActiveSynchroGroup();
  CDlgOfflineModeWarning dlg(group ? group->GetName() : std::string(), this);
  return dlg.exec();
}

int CDlgPairwell::RunProgramSettings() {
  CDlgProgramSettings dlg(Settings(), this);
  return dlg.exec();
}

int CDlgPairwell::RunAbout() {
  CAboutDlg dlg(this);
  return dlg.exec();
}

CNotificationSenderPtr CDlgPairwell::CreateNotificationSender() { return CNotificationSenderPtr(new CNotificationSender); }
