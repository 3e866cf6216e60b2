// The two wizards offscreen, page by page, against this computer's MAPI
// store and a partner stand-in; a picture of every page for a person to
// look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTreeWidgetItem>

#include "DlgFirstSyncTypeWarning.h"
#include "DlgOfflineModeWarning.h"
#include "NewSyncConfigWizard.h"
#include "PartnershipEditorWizard.h"
#include "WizardFixture.h"

namespace {
void Shot(QWidget& w, const std::string& name) {
  QApplication::processEvents();
  QDir().mkpath(VMWIZARD_SCREENSHOT_DIR);
  EXPECT_TRUE(w.grab().save(QString(VMWIZARD_SCREENSHOT_DIR) + "/" + QString::fromStdString(name)));
}

struct Road {
  CFakePartner partner;
  CSettingsPtr settings = MakeSettings(partner.Port());
  Sync::CSynchronizerContextPtr context = MakeContext(settings);
};

// Walks a new wizard (without welcome) to the folder page.
void ToFolders(CNewSyncConfigWizard& wizard, const std::string& name = "  127.0.0.1 ") {
  wizard.show();
  wizard.GetRemotePage().GetNameEdit().setText(QString::fromStdString(name));
  wizard.PressButton(CPairwellWizardBase::kIdNext);
}
}  // namespace

TEST(WizardFrame, WelcomePageAddsAStepAndNextStepsAddsNone) {
  Road road;
  for (BOOL welcome : {FALSE, TRUE}) {
    CNewSyncConfigWizard wizard(road.context, road.settings, welcome);
    wizard.show();
    EXPECT_EQ(wizard.GetPageCount(), welcome ? 5 : 4);
    EXPECT_EQ(wizard.GetStepCount(), welcome ? 5 : 4);
    EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdFinish));
    if (!welcome) continue;
    // Only the page's own buttons and Cancel lead away from the welcome page.
    EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdBack));
    EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdNext));
    EXPECT_TRUE(wizard.IsButtonShown(CPairwellWizardBase::kIdCancel));
    Shot(wizard, "wizard_welcome.png");
    for (int round = 0; round < 2; ++round) {
      wizard.GetWelcomePage().GetNoButton().click();
      EXPECT_EQ(wizard.GetActivePage(), &wizard.GetWelcomePage().GetNextStepsPage());
      EXPECT_EQ(wizard.GetPageCount(), 6);
      EXPECT_EQ(wizard.GetStepCount(), 5);
      EXPECT_EQ(wizard.GetCurrentStep(), 5);
      EXPECT_FALSE(wizard.GetStepBar().isVisible());
      EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdNext));
      EXPECT_TRUE(wizard.IsButtonShown(CPairwellWizardBase::kIdBack));
      if (round == 0) Shot(wizard, "wizard_next_steps.png");
      wizard.PressButton(CPairwellWizardBase::kIdBack);
      EXPECT_EQ(wizard.GetActiveIndex(), 0);
    }
    wizard.GetWelcomePage().GetYesButton().click();
    EXPECT_EQ(wizard.GetActivePage(), &wizard.GetRemotePage());
  }
}

TEST(RemoteMachinePage, ChecksTheNameAndThePartner) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  wizard.show();
  CPropPageRemoteMachine& page = wizard.GetRemotePage();
  CMessageBoxRecorder boxes;
  page.GetNameEdit().setText("   ");
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "Enter correct computer name.");
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_EQ(wizard.GetActivePage(), &page);
  EXPECT_EQ(page.GetNameEdit().text(), "");

  page.GetNameEdit().setText(" 127.0.0.1 ");
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "The connection has been successfully established.");
  EXPECT_EQ(wizard.GetRemoteComputerName(), "");  // only Next sets it

  road.partner.computerName = "This-PC";
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "You are trying to connect to your own (local) machine. Please point to a different machine.");
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_EQ(wizard.GetActivePage(), &page);

  road.partner.computerName = "PARTNER-PC";
  road.partner.mode = CFakePartner::WrongReply;
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "Invalid response from server received.");

  {
    road.partner.mode = CFakePartner::Silent;
    CModalAnswerer answer(true);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(answer.shown, 1);
    EXPECT_EQ(answer.lastClass, "CDlgOfflineModeWarning");
    EXPECT_EQ(wizard.GetActivePage(), &page);
  }
  Shot(wizard, "wizard_remote_machine.png");
  road.partner.mode = CFakePartner::Normal;
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_EQ(wizard.GetRemoteComputerName(), "127.0.0.1");
}

TEST(NewPartnership, RoadEndToEnd) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  CMessageBoxRecorder boxes;
  ToFolders(wizard);
  CPropPageSelectFolders& folders = wizard.GetFoldersPage();
  ASSERT_EQ(wizard.GetActivePage(), &folders) << boxes.Last();
  // Both default profiles are chosen; every box starts unchecked.
  EXPECT_EQ(folders.GetLocalCombo().currentText(), "Work");
  EXPECT_EQ(folders.GetRemoteCombo().currentText(), "Outlook");
  for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
    EXPECT_FALSE(folders.GetKindBox(row).GetCheck());
    EXPECT_FALSE(folders.GetIncludeBox(row).isEnabled());
  }
  Shot(wizard, "wizard_folders_simple.png");

  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_EQ(boxes.Last(), "Select folders you want to synchronize with remote machine.");
  EXPECT_EQ(wizard.GetActivePage(), &folders);

  folders.GetKindBox(CSimpleFolderAssocs::Calendars).click();
  EXPECT_TRUE(folders.GetIncludeBox(CSimpleFolderAssocs::Calendars).isEnabled());
  folders.GetIncludeBox(CSimpleFolderAssocs::Calendars).click();
  folders.GetKindBox(CSimpleFolderAssocs::EMails).click();
  folders.OnToggleProfiles();
  EXPECT_TRUE(folders.GetLocalCombo().isVisible());
  Shot(wizard, "wizard_folders_profiles.png");
  folders.OnToggleProfiles();
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  CPropPageSyncType& syncType = wizard.GetSyncTypePage();
  ASSERT_EQ(wizard.GetActivePage(), &syncType) << boxes.Last();

  CFolderAssocDescTreeVectorPtr trees = folders.GetFolderAssocTrees();
  EXPECT_EQ(trees->GetActiveIndex(), 0);
  CFolderAssocDescTreePtr simple = trees->GetAt(0);
  ASSERT_EQ(simple->GetChildCount(), 4u);
  EXPECT_TRUE(simple->Children()[0]->GetValue().GetIncludeSubfolders());
  EXPECT_EQ(simple->Children()[0]->GetValue().GetRemoteFolder()->GetEntryId(), "R04");
  EXPECT_FALSE(simple->Children()[0]->GetValue().GetLocalFolder()->GetEntryId().empty());
  EXPECT_EQ(road.partner.TreeProfiles().back(), "Outlook");

  // Fresh folders: the choice is offered.
  EXPECT_TRUE(syncType.IsEligible());
  EXPECT_TRUE(syncType.GetOption(1).isEnabled());
  Shot(wizard, "wizard_sync_type.png");
  syncType.GetOption(1).click();
  EXPECT_EQ(syncType.GetDescription().text().toStdString(), CPropPageSyncType::GetDescriptionText(1));
  EXPECT_FALSE(syncType.GetContinuation().isVisible());
  syncType.OnToggleView();
  EXPECT_TRUE(syncType.GetGrid().isVisible());
  EXPECT_EQ(syncType.GetGrid().rowCount(), 4);
  Shot(wizard, "wizard_sync_type_per_pair.png");
  syncType.OnToggleView();
  {
    CModalAnswerer answer(true);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(answer.shown, 0);  // keeping this computer's folders needs no warning
  }
  CPropPageSummary& summary = wizard.GetSummaryPage();
  ASSERT_EQ(wizard.GetActivePage(), &summary);
  for (const auto& c : simple->Children()) {
    EXPECT_EQ(c->GetValue().GetSyncTypes()->GetAt(0)->GetValue(), FirstSyncKeepThis);
    EXPECT_EQ(c->GetValue().GetSyncTypes()->GetActiveIndex(), 0);
  }
  EXPECT_EQ(summary.GetSummaryText().text(),
            "From now on, selected Outlook folders from your computer can be synchronized with folders on computer "
            "127.0.0.1.");
  EXPECT_EQ(summary.GetAutosyncText().text(), "Autosync is OFF");
  EXPECT_EQ(summary.GetAutosyncButton().text(), "Turn ON");
  summary.GetAutosyncButton().click();
  EXPECT_EQ(summary.GetAutosyncText().text(), "Autosync is ON");
  EXPECT_EQ(summary.GetAutosyncButton().text(), "Turn OFF");
  CSettings reread(road.settings->GetFilePath());
  reread.Load();
  EXPECT_TRUE(reread.GetAutoSync());
  EXPECT_TRUE(wizard.IsButtonShown(CPairwellWizardBase::kIdFinish));
  EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdCancel));
  Shot(wizard, "wizard_summary.png");

  wizard.PressButton(CPairwellWizardBase::kIdFinish);
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdFinish);
  CSynchroGroupPtr group = wizard.GetSynchroGroup();
  EXPECT_EQ(group->GetName(), "127.0.0.1");
  EXPECT_EQ(group->GetLocalProfile(), "Work");
  EXPECT_EQ(group->GetRemoteProfile(), "Outlook");
  EXPECT_EQ(group->GetPartnerComputerName(), "");
  EXPECT_EQ(group->GetFolderAssocTrees().Get(), trees.Get());
  EXPECT_NE(group->GetId(), wizard.GetSynchroGroup()->GetId());
}

TEST(NewPartnership, AdvancedPairsAndTheMixingWarning) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  CMessageBoxRecorder boxes;
  ToFolders(wizard);
  CPropPageSelectFolders& folders = wizard.GetFoldersPage();
  ASSERT_EQ(wizard.GetActivePage(), &folders) << boxes.Last();
  folders.OnToggleView();
  ASSERT_TRUE(folders.IsAdvancedView());
  EXPECT_TRUE(folders.GetTreeCtrl().isVisible());
  EXPECT_FALSE(folders.GetKindBox(0).isVisible());
  folders.GetTreeCtrl().expandAll();
  // A pair on both computers and one the partner has only.
  for (const char* name : {"Contacts", "Recipes"}) {
    QList<QTreeWidgetItem*> items = folders.GetTreeCtrl().findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(items.size(), 1) << name;
    ASSERT_TRUE(folders.GetTreeCtrl().OnCheckBoxClick(items.first()));
    folders.GetTreeCtrl().OnCheck(items.first());
  }
  Shot(wizard, "wizard_folders_advanced.png");
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  ASSERT_EQ(wizard.GetActivePage(), &wizard.GetSyncTypePage()) << boxes.Last();
  CFolderAssocDescTreeVectorPtr trees = folders.GetFolderAssocTrees();
  EXPECT_EQ(trees->GetActiveIndex(), 1);
  EXPECT_EQ(trees->GetAt(1)->GetWorkingMode(), 1);
  EXPECT_NE(trees->GetAt(1)->GetValue().GetState(), AssocNotSelected);

  CPropPageSyncType& syncType = wizard.GetSyncTypePage();
  EXPECT_EQ(syncType.GetActiveTree().Get(), trees->GetAt(1).Get());
  // Only the pair on both computers is offered a choice.
  ASSERT_TRUE(syncType.IsEligible());
  EXPECT_EQ(syncType.GetGrid().rowCount(), 1);
  syncType.GetOption(0).click();
  EXPECT_TRUE(syncType.GetContinuation().isVisible());
  {
    CModalAnswerer cancel(false);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(cancel.shown, 1);
    EXPECT_EQ(cancel.lastClass, "CDlgFirstSyncTypeWarning");
    EXPECT_EQ(wizard.GetActivePage(), &syncType);
  }
  {
    CModalAnswerer ok(true);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(ok.shown, 1);
    EXPECT_EQ(wizard.GetActivePage(), &wizard.GetSummaryPage());
  }
  // Back and forth: looking at the page changed no cache, so the choice is
  // still offered.
  wizard.PressButton(CPairwellWizardBase::kIdBack);
  EXPECT_TRUE(syncType.IsEligible());
}

TEST(NewPartnership, CancelCreatesNothing) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, TRUE);
  wizard.show();
  wizard.PressButton(CPairwellWizardBase::kIdCancel);
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdCancel);
  EXPECT_EQ(road.settings->GetSynchroGroups()->GetCount(), 0u);
  EXPECT_FALSE(road.settings->GetActiveSynchroGroup());
}

namespace {
// A partnership made by the new wizard, as the main window keeps it.
CSynchroGroupPtr MakePartnership(Road& road) {
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  CMessageBoxRecorder boxes;
  ToFolders(wizard);
  wizard.GetFoldersPage().GetKindBox(CSimpleFolderAssocs::Contacts).click();
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  wizard.GetSyncTypePage().GetOption(2).click();
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  wizard.PressButton(CPairwellWizardBase::kIdFinish);
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdFinish) << boxes.Last();
  CSynchroGroupPtr group = wizard.GetSynchroGroup();
  road.settings->SetActiveSynchroGroup(group);
  return group;
}
}  // namespace

TEST(EditorWizard, EditsACopyAndKeepsTheProfiles) {
  Road road;
  CSynchroGroupPtr current = MakePartnership(road);
  CSynchroGroupPtr copy = current->Clone();
  CPartnershipEditorWizard editor(road.context, copy, road.settings, 1);
  CMessageBoxRecorder boxes;
  editor.show();
  CPropPageSelectFolders& folders = editor.GetFoldersPage();
  ASSERT_EQ(editor.GetActivePage(), &folders) << boxes.Last();
  EXPECT_FALSE(editor.IsButtonShown(CPairwellWizardBase::kIdBack));
  EXPECT_TRUE(folders.GetKindBox(CSimpleFolderAssocs::Contacts).GetCheck());
  EXPECT_EQ(editor.GetRemoteComputerName(), "127.0.0.1");

  // Another profile is refused and the stored one comes back.
  folders.GetLocalCombo().setCurrentText("Home");
  folders.OnLocalProfileChanged();
  EXPECT_EQ(folders.GetLocalCombo().currentText(), "Work");
  EXPECT_EQ(folders.GetLocalProfile(), "Work");
  EXPECT_NE(boxes.Last().find("You cannot change MS Outlook profile in existing synchronization settings."),
            std::string::npos);

  folders.GetKindBox(CSimpleFolderAssocs::Notes).click();
  editor.PressButton(CPairwellWizardBase::kIdNext);
  ASSERT_EQ(editor.GetActivePage(), &editor.GetSyncTypePage()) << boxes.Last();
  EXPECT_TRUE(editor.IsButtonShown(CPairwellWizardBase::kIdFinish));
  EXPECT_FALSE(editor.IsButtonShown(CPairwellWizardBase::kIdCancel));
  Shot(editor, "wizard_editor_sync_type.png");
  // The first choice of Contacts stays with its pair.
  EXPECT_EQ(copy->GetFolderAssocTrees()->GetAt(0)->Children()[0]->GetValue().GetSyncTypes()->GetAt(0)->GetValue(),
            FirstSyncKeepOther);
  {
    CModalAnswerer ok(true);
    editor.PressButton(CPairwellWizardBase::kIdFinish);
  }
  EXPECT_EQ(editor.result(), CPairwellWizardBase::kIdFinish);
  EXPECT_EQ(editor.GetSynchroGroup().Get(), copy.Get());
  EXPECT_EQ(copy->GetFolderAssocTrees()->GetAt(0)->GetChildCount(), 2u);
  // The current group is untouched until the caller applies the copy.
  EXPECT_EQ(current->GetFolderAssocTrees()->GetAt(0)->GetChildCount(), 1u);
}

TEST(EditorWizard, PartnerOfflineShowsTheStoredChoicesReadOnly) {
  Road road;
  CSynchroGroupPtr current = MakePartnership(road);
  CSynchroGroupPtr copy = current->Clone();
  road.partner.mode = CFakePartner::Silent;
  const size_t requests = road.partner.Requests().size();
  CPartnershipEditorWizard editor(road.context, copy, road.settings, 0);
  CMessageBoxRecorder boxes;
  editor.show();
  CPropPageSelectFolders& folders = editor.GetFoldersPage();
  ASSERT_EQ(editor.GetActivePage(), &folders) << boxes.Last();
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_FALSE(folders.GetKindBox(0).isEnabled());
  EXPECT_FALSE(folders.GetViewButton().isVisible());
  EXPECT_TRUE(folders.GetOfflineText().isVisible());
  EXPECT_EQ(folders.GetOfflineText().text(),
            "Computer 127.0.0.1 is offline. If you want to edit your settings, bring 127.0.0.1 online.");
  EXPECT_TRUE(folders.GetTreeCtrl().IsReadOnly());
  Shot(editor, "wizard_editor_offline.png");
  editor.PressButton(CPairwellWizardBase::kIdNext);
  ASSERT_EQ(editor.GetActivePage(), &editor.GetSyncTypePage());
  EXPECT_FALSE(editor.GetSyncTypePage().GetOption(0).isEnabled());
  editor.PressButton(CPairwellWizardBase::kIdCancel);
  EXPECT_EQ(editor.result(), CPairwellWizardBase::kIdCancel);
  EXPECT_EQ(road.partner.Requests().size(), requests);
}

TEST(NewPartnership, PartnerThatStopsAnsweringEndsTheWizardAtTheFolderPage) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  CMessageBoxRecorder boxes;
  wizard.show();
  wizard.GetRemotePage().GetNameEdit().setText("127.0.0.1");
  // The echo is answered, the profile request is not.
  road.partner.mode = CFakePartner::Normal;
  wizard.GetRemotePage().OnWizardNext();
  road.partner.mode = CFakePartner::Silent;
  wizard.SetActivePage(1);
  // The failure is reported and the wizard ends as by Cancel.
  EXPECT_FALSE(boxes.Last().empty());
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdCancel);
}
