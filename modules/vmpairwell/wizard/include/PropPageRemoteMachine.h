// The page where the user names the other computer: picked from the list of
// computers of the network or typed as a name or an IP address. The
// connection test checks that the program answers there; Next accepts the
// name only once the partner answered and is not this computer itself.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <string>

#include "ImageButton.h"
#include "NetworkResourcesListCtrl.h"
#include "NotificationSenders.h"
#include "PairwellWizardPage.h"
#include "Settings.h"
#include "VmHyperLink.h"

class CPropPageRemoteMachine : public CPairwellWizardPage {
  Q_OBJECT
 public:
  enum { IDD = 112 };
  CPropPageRemoteMachine(CPairwellWizardBase* wizard, const CSettingsPtr& settings);
  ~CPropPageRemoteMachine() override;

  // The enumeration the computer list shows; set before the page is shown.
  void SetNetworkEnumThread(const CRefCountPtr<CNetworkEnumThread>& thread) { m_list.SetEnumThread(thread); }

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  long OnWizardNext() override;

  // The name text as last read from the field (trimmed when a check ran).
  std::string GetComputerName() const { return m_name; }
  // Button 1003.
  void OnTest();
  // List 1067: a row became selected; a row was double-clicked.
  void OnItemChanged(int row, bool selected);
  void OnDoubleClick(int row);

  QLineEdit& GetNameEdit() { return m_edit; }
  UI::CNetworkResourcesListCtrl& GetList() { return m_list; }
  UI::CImageButton& GetTestButton() { return m_test; }
  CNotificationSenderPtr GetSender() const { return m_sender; }
  void SetSender(const CNotificationSenderPtr& sender) { m_sender = sender; }

 private:
  // Reads the field, trims the name and writes it back; false (after the
  // warning) when nothing is left.
  bool ReadName();
  int GetPort() const;

  CSettingsPtr m_settings;
  CNotificationSenderPtr m_sender;
  UI::CNetworkResourcesListCtrl m_list;
  UI::CImageButton m_test;
  VmHyperLink m_link;
  QLabel m_listLabel;
  QLabel m_editLabel;
  QLabel m_exampleLabel;
  QLineEdit m_edit;
  std::string m_name;
};
