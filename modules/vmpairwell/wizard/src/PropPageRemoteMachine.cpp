/*
 * Lets the user choose the partner computer, from a list or by typing its name or address.
 * Selecting a row only fills the edit field; both the connection test and Next take the name from
 * that field through ReadName. They then ask the computer on another thread through CPartnerWait
 * and act on the probe's result. Next hands the name to the wizard only if the computer answered
 * and is not this one.
 */
#include "PropPageRemoteMachine.h"

#include "DlgOfflineModeWarning.h"
#include "PairwellWizardBase.h"
#include "PartnerWait.h"
#include "RemoteMachineProbe.h"
#include "WizardText.h"
#include "winsys.h"

namespace {
// Names the computer asked and sits on the wizard's window.
void ShowNotResponding(const std::string& host, QWidget* window) {
  CDlgOfflineModeWarning dlg(host, window);
  dlg.exec();
}
}  // namespace

CPropPageRemoteMachine::CPropPageRemoteMachine(CPairwellWizardBase* wizard, const CSettingsPtr& settings)
    : CPairwellWizardPage(wizard, IDD, "Choose Another Machine", 210, 209),
      m_settings(settings),
      m_sender(new CNotificationSender()),
      m_list(this),
      m_test(266, 264, 265, this),
      m_link(QStringLiteral("Learn more..."), this),
      m_listLabel(QStringLiteral("From the list of local computers below select a machine you want to sync your "
                                 "Outlook with:"),
                  this),
      m_editLabel(QStringLiteral("If you can't find a machine in the list above, enter its name or IP address here:"),
                  this),
      m_exampleLabel(QStringLiteral("For example: OFFICE-PC or 192.168.0.12"), this),
      m_edit(this) {
  UI::SetDlgCtrlID(&m_list, 1067);
  UI::SetDlgCtrlID(&m_test, 1003);
  UI::SetDlgCtrlID(&m_link, 1083);
  UI::SetDlgCtrlID(&m_edit, 1073);
  m_test.setText(QStringLiteral("Connection Test"));
  m_listLabel.setGeometry(20, 118, 600, 18);
  m_list.setGeometry(20, 138, 600, 180);
  m_editLabel.setGeometry(20, 328, 600, 18);
  m_edit.setGeometry(20, 350, 300, 24);
  m_exampleLabel.setGeometry(20, 378, 400, 18);
  m_exampleLabel.setStyleSheet("color: rgb(100,100,100)");
  connect(&m_test, &QPushButton::clicked, this, &CPropPageRemoteMachine::OnTest);
  connect(&m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
    // The signal also fires when a selection is cleared, and a current item can remain then, so
    // the item's own state is checked.
    QTreeWidgetItem* item = m_list.currentItem();
    if (item && item->isSelected()) OnItemChanged(m_list.indexOfTopLevelItem(item), true);
  });
  connect(&m_list, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { OnDoubleClick(m_list.indexOfTopLevelItem(item)); });
}

CPropPageRemoteMachine::~CPropPageRemoteMachine() = default;

// Without settings the port falls back to 5998.
int CPropPageRemoteMachine::GetPort() const { return m_settings ? m_settings->GetListeningPort() : 5998; }

BOOL CPropPageRemoteMachine::OnInitDialog() {
  GetHeader().Setup(Platform::LoadResString(117), GetHeaderRect());
  m_test.SubclassWindow();
  m_test.move(340, 349);
  m_link.SubclassWindow();
  m_link.SetURL(Platform::LoadResString(161), "");
  m_link.SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));
  m_link.move(20, height() - m_link.height() - 2);
  m_list.Initialize();
  return TRUE;
}

BOOL CPropPageRemoteMachine::OnSetActive() {
  m_wizard->ShowButton(CPairwellWizardBase::kIdBack, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdNext, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdCancel, true);
  m_wizard->ShowButton(CPairwellWizardBase::kIdFinish, false);
  return TRUE;
}

void CPropPageRemoteMachine::OnItemChanged(int row, bool selected) {
  // While the list is searching its rows are not taken as computer names.
  if (m_list.IsSearching() || !selected || row < 0) return;
  std::string text = WizardText::Trim(m_list.GetItemText(row, 0));
  // A blank row leaves the name and the edit field as they were.
  if (text.empty()) return;
  m_name = text;
  m_edit.setText(QString::fromStdString(m_name));
}

// Copies no name itself: the edit field was filled when the row became selected, and Next reads it
// from there.
void CPropPageRemoteMachine::OnDoubleClick(int row) {
  if (m_list.IsSearching() || row < 0) return;
  m_wizard->PressButton(CPairwellWizardBase::kIdNext);
}

// Writes the trimmed name back, so the user sees exactly what will be asked: "  OFFICE-PC "
// becomes "OFFICE-PC". An empty name shows a warning and returns false, and callers must then
// stop.
bool CPropPageRemoteMachine::ReadName() {
  m_name = WizardText::Trim(m_edit.text().toStdString());
  m_edit.setText(QString::fromStdString(m_name));
  if (!m_name.empty()) return true;
  MessageBoxA(nullptr, Platform::LoadResString(133).c_str(), CPairwellWizardBase::kCaption, MB_ICONWARNING);
  return false;
}

void CPropPageRemoteMachine::OnTest() {
  try {
    if (!ReadName()) return;
    // The request gets copies, since it runs on another thread and may still be running after the
    // user cancels and changes the name.
    const std::string host = m_name;
    const int port = GetPort();
    CRemoteMachineProbe::Result result = CPartnerWait::Ask<CRemoteMachineProbe::Result>(
        *m_wizard, CPartnerWait::AnswerText(host), [host, port] { return CRemoteMachineProbe::ConnectionTest(host, port); });
    switch (result) {
      case CRemoteMachineProbe::NotResponding:
        ShowNotResponding(host, window());
        break;
      case CRemoteMachineProbe::OwnMachine:
        MessageBoxA(nullptr, Platform::LoadResString(190).c_str(), CPairwellWizardBase::kCaption, MB_OK);
        break;
      case CRemoteMachineProbe::Answered:
        MessageBoxA(nullptr, Platform::LoadResString(176).c_str(), CPairwellWizardBase::kCaption,
                    MB_ICONINFORMATION);
        break;
    }
  } catch (...) {
    // A cancelled wait lands here too, and ReportException passes over it silently.
    ReportException(std::current_exception());
  }
}

// Returns 0 to let the wizard go on and kStay to hold it on this page. Every failure, including an
// exception, ends in kStay, so the wizard never gets a name whose check did not succeed.
long CPropPageRemoteMachine::OnWizardNext() {
  try {
    if (!ReadName()) return kStay;
    const std::string host = m_name;
    const int port = GetPort();
    // This copy of the pointer goes into the request, so replacing m_sender after a cancel does
    // not pull the sender away from a thread still using it.
    CNotificationSenderPtr sender = m_sender;
    CRemoteMachineProbe::Result result;
    // The inner try catches only the cancel, which needs a new sender; other errors pass on to the
    // outer handler and are shown.
    try {
      result = CPartnerWait::Ask<CRemoteMachineProbe::Result>(
          *m_wizard, CPartnerWait::AnswerText(host),
          [sender, host, port] { return CRemoteMachineProbe::AcceptanceCheck(*sender, host, port); });
    } catch (const CPartnerWaitCancelled&) {
      // The abandoned request keeps the old sender; the next one gets its own.
      m_sender = CNotificationSenderPtr(new CNotificationSender());
      return kStay;
    }
    if (result == CRemoteMachineProbe::OwnMachine) {
      MessageBoxA(nullptr, Platform::LoadResString(190).c_str(), CPairwellWizardBase::kCaption, MB_OK);
      return kStay;
    }
    if (result == CRemoteMachineProbe::NotResponding) {
      ShowNotResponding(host, window());
      return kStay;
    }
    // Later pages read the partner's name from the wizard.
    m_wizard->SetRemoteComputerName(m_name);
    return 0;
  } catch (...) {
    ReportException(std::current_exception());
    return kStay;
  }
}
