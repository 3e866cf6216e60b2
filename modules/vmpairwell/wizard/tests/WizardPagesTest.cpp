// The two wizards offscreen, page by page, against this computer's MAPI
// store and a partner stand-in; the waits for the partner; a picture of
// every page, checked for what it shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidgetItem>

#include "DlgFirstSyncTypeWarning.h"
#include "DlgOfflineModeWarning.h"
#include "NewSyncConfigWizard.h"
#include "PartnerWait.h"
#include "PartnershipEditorWizard.h"
#include "WindowShots.h"
#include "WizardFixture.h"

namespace {

// Shows a wizard as exec() does and lets its first page become active.
void Show(QDialog& wizard) {
  // show() returns at once where exec() would block, so the test keeps control; processEvents then
  // handles the events that are already queued.
  wizard.show();
  QApplication::processEvents();
}

// The order of the members matters: the settings take the partner's port and the context takes the
// settings. They are destroyed in reverse, so the partner goes last.
struct Road {
  CFakePartner partner;
  CSettingsPtr settings = MakeSettings(partner.Port());
  Sync::CSynchronizerContextPtr context = MakeContext(settings);
};

// Walks a new wizard (without welcome) to the folder page.
void ToFolders(CNewSyncConfigWizard& wizard, const std::string& name = "  127.0.0.1 ") {
  // The default name has blanks around it, so each walk also relies on the page trimming it.
  // Nothing is checked here; callers look at the active page themselves, because a failed step
  // leaves the wizard on the remote page.
  Show(wizard);
  wizard.GetRemotePage().GetNameEdit().setText(QString::fromStdString(name));
  wizard.PressButton(CPairwellWizardBase::kIdNext);
}
}  // namespace

// Without the welcome page the wizard has four pages and four steps, with it five of each. The
// next-steps page brings the pages to six while the steps stay at five.
TEST(WizardFrame, WelcomePageAddsAStepAndNextStepsAddsNone) {
  Road road;
  for (BOOL welcome : {FALSE, TRUE}) {
    CNewSyncConfigWizard wizard(road.context, road.settings, welcome);
    Show(wizard);
    EXPECT_EQ(wizard.GetPageCount(), welcome ? 5 : 4);
    EXPECT_EQ(wizard.GetStepCount(), welcome ? 5 : 4);
    EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdFinish));
    // The rest of the loop presses buttons of the welcome page, which only the second wizard has.
    if (!welcome) continue;
    // Only the page's own buttons and Cancel lead away from the welcome page.
    EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdBack));
    EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdNext));
    EXPECT_TRUE(wizard.IsButtonShown(CPairwellWizardBase::kIdCancel));
    // The second round shows that the page isn't added again: after another visit the count is
    // still 6.
    for (int round = 0; round < 2; ++round) {
      wizard.GetWelcomePage().GetNoButton().click();
      EXPECT_EQ(wizard.GetActivePage(), &wizard.GetWelcomePage().GetNextStepsPage());
      EXPECT_EQ(wizard.GetPageCount(), 6);
      EXPECT_EQ(wizard.GetStepCount(), 5);
      // The extra page reports step 5 of 5 while its step bar is hidden.
      EXPECT_EQ(wizard.GetCurrentStep(), 5);
      EXPECT_FALSE(wizard.GetStepBar().isVisible());
      EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdNext));
      EXPECT_TRUE(wizard.IsButtonShown(CPairwellWizardBase::kIdBack));
      wizard.PressButton(CPairwellWizardBase::kIdBack);
      EXPECT_EQ(wizard.GetActiveIndex(), 0);
    }
    // The other answer still works after two visits to the next-steps page and leads on to the
    // remote page.
    wizard.GetWelcomePage().GetYesButton().click();
    EXPECT_EQ(wizard.GetActivePage(), &wizard.GetRemotePage());
  }
}

TEST(RemoteMachinePage, ChecksTheNameAndThePartner) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  Show(wizard);
  CPropPageRemoteMachine& page = wizard.GetRemotePage();
  CMessageBoxRecorder boxes;
  // Three blanks are trimmed to nothing, so both Test and Next refuse the name. Next also writes
  // the trimmed text back, which is why the box is empty afterwards.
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

  // Differs from this computer's name THIS-PC only in case. Next has to refuse it as well as Test,
  // since a user may skip the test.
  road.partner.computerName = "This-PC";
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "You are trying to connect to your own (local) machine. Please point to a different machine.");
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_EQ(wizard.GetActivePage(), &page);

  road.partner.computerName = "PARTNER-PC";
  road.partner.mode = CFakePartner::WrongReply;
  // Checked through Test alone: the check behind Next accepts any reply from another computer, so
  // it would not report this one.
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "Invalid response from server received.");

  {
    road.partner.mode = CFakePartner::Silent;
    // Has to exist before Next is pressed, because PressButton doesn't return while the notice is
    // open. The block ends its timer before the next step.
    CModalAnswerer answer(true);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(answer.shown, 1);
    EXPECT_EQ(answer.lastClass, "CDlgOfflineModeWarning");
    EXPECT_EQ(answer.lastText,
              "Remote host 127.0.0.1 is not responding. Make sure it is online and Velmora Pairwell is running.");
    EXPECT_EQ(answer.lastParent, &wizard);  // placed on the wizard
    // Accepting the notice only closes it; the user stays on this page and can try again.
    EXPECT_EQ(wizard.GetActivePage(), &page);
  }
  road.partner.mode = CFakePartner::Normal;
  // The name is still in the box, so once the partner answers the same button is enough to get on.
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

  // Pressed with no box checked: the page reports it and keeps the user here, and the selection
  // below can go on from the same state.
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_EQ(boxes.Last(), "Select folders you want to synchronize with remote machine.");
  EXPECT_EQ(wizard.GetActivePage(), &folders);

  folders.GetKindBox(CSimpleFolderAssocs::Calendars).click();
  // The include box follows its row: it is disabled while the row is unchecked and becomes usable
  // with the click above.
  EXPECT_TRUE(folders.GetIncludeBox(CSimpleFolderAssocs::Calendars).isEnabled());
  folders.GetIncludeBox(CSimpleFolderAssocs::Calendars).click();
  folders.GetKindBox(CSimpleFolderAssocs::EMails).click();
  // Opens the profile boxes and closes them again. The choices made before must survive this, as
  // the pairs checked after Next show.
  folders.OnToggleProfiles();
  EXPECT_TRUE(folders.GetLocalCombo().isVisible());
  folders.OnToggleProfiles();
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  CPropPageSyncType& syncType = wizard.GetSyncTypePage();
  ASSERT_EQ(wizard.GetActivePage(), &syncType) << boxes.Last();

  CFolderAssocDescTreeVectorPtr trees = folders.GetFolderAssocTrees();
  // The two views keep separate trees in one vector, the simple view's at 0 and the advanced
  // view's at 1. The active index tells later pages which one to use.
  EXPECT_EQ(trees->GetActiveIndex(), 0);
  CFolderAssocDescTreePtr simple = trees->GetAt(0);
  // One pair for the calendar and three for the mail row: Inbox, Sent Items and Drafts.
  ASSERT_EQ(simple->GetChildCount(), 4u);
  EXPECT_TRUE(simple->Children()[0]->GetValue().GetIncludeSubfolders());
  // R04 is the partner's Calendar, so the remote side was matched by kind. The local id comes from
  // the real store, and is only checked for not being empty.
  EXPECT_EQ(simple->Children()[0]->GetValue().GetRemoteFolder()->GetEntryId(), "R04");
  EXPECT_FALSE(simple->Children()[0]->GetValue().GetLocalFolder()->GetEntryId().empty());
  // The tree was asked for with the partner's default profile, as the partner's own record of the
  // request shows.
  EXPECT_EQ(road.partner.TreeProfiles().back(), "Outlook");

  // Fresh folders: the choice is offered.
  EXPECT_TRUE(syncType.IsEligible());
  EXPECT_TRUE(syncType.GetOption(1).isEnabled());
  syncType.GetOption(1).click();
  EXPECT_EQ(syncType.GetDescription().text().toStdString(), CPropPageSyncType::GetDescriptionText(1));
  EXPECT_FALSE(syncType.GetContinuation().isVisible());
  EXPECT_FALSE(syncType.GetLearnMore().isVisible());
  // Looks at the grid, which has a row for each of the four pairs, and switches back. Next is then
  // pressed in the simple view, and the active index stored with the pairs is 0.
  syncType.OnToggleView();
  EXPECT_TRUE(syncType.GetGrid().isVisible());
  EXPECT_EQ(syncType.GetGrid().rowCount(), 4);
  syncType.OnToggleView();
  {
    CModalAnswerer answer(true);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(answer.shown, 0);  // keeping this computer's folders needs no warning
  }
  CPropPageSummary& summary = wizard.GetSummaryPage();
  ASSERT_EQ(wizard.GetActivePage(), &summary);
  for (const auto& c : simple->Children()) {
    // The option at position 1 is stored as FirstSyncKeepThis, and in each of the four pairs, not
    // only in the first.
    EXPECT_EQ(c->GetValue().GetSyncTypes()->GetAt(0)->GetValue(), FirstSyncKeepThis);
    EXPECT_EQ(c->GetValue().GetSyncTypes()->GetActiveIndex(), 0);
  }
  EXPECT_EQ(summary.GetSummaryText().text(),
            "From now on, selected Outlook folders from your computer can be synchronized with folders on computer "
            "127.0.0.1.");
  EXPECT_EQ(summary.GetAutosyncText().text(), "Autosync is OFF");
  EXPECT_EQ(summary.GetAutosyncButton().text(), "Turn ON");
  // The click has to save at once. The check reads the file with a second settings object, so a
  // change held in memory alone would not pass.
  summary.GetAutosyncButton().click();
  EXPECT_EQ(summary.GetAutosyncText().text(), "Autosync is ON");
  EXPECT_EQ(summary.GetAutosyncButton().text(), "Turn OFF");
  CSettings reread(road.settings->GetFilePath());
  reread.Load();
  EXPECT_TRUE(reread.GetAutoSync());
  // The last page has no Cancel: the user can only finish, or go back first.
  EXPECT_TRUE(wizard.IsButtonShown(CPairwellWizardBase::kIdFinish));
  EXPECT_FALSE(wizard.IsButtonShown(CPairwellWizardBase::kIdCancel));

  wizard.PressButton(CPairwellWizardBase::kIdFinish);
  // The dialog's result is the id of the button that ended it, not Qt's Accepted or Rejected, so
  // callers have to compare it with these ids.
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdFinish);
  CSynchroGroupPtr group = wizard.GetSynchroGroup();
  EXPECT_EQ(group->GetName(), "127.0.0.1");
  EXPECT_EQ(group->GetLocalProfile(), "Work");
  EXPECT_EQ(group->GetRemoteProfile(), "Outlook");
  // The group is named after the address the user typed, while the partner's computer name stays
  // empty at this point.
  EXPECT_EQ(group->GetPartnerComputerName(), "");
  // The group shares the folder page's vector and holds no copy, so a later change to those trees
  // would show in the group.
  EXPECT_EQ(group->GetFolderAssocTrees().Get(), trees.Get());
  // Two calls give groups with different ids, so a caller has to fetch the group once and keep it.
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
    // The search goes through all levels, and exactly one hit is required: with two folders of the
    // same name the test could tick the wrong one.
    QList<QTreeWidgetItem*> items = folders.GetTreeCtrl().findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(items.size(), 1) << name;
    // Takes the two steps of a user's click: the tree first says whether the item may be ticked,
    // and only then is the tick applied.
    ASSERT_TRUE(folders.GetTreeCtrl().OnCheckBoxClick(items.first()));
    folders.GetTreeCtrl().OnCheck(items.first());
  }
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  ASSERT_EQ(wizard.GetActivePage(), &wizard.GetSyncTypePage()) << boxes.Last();
  CFolderAssocDescTreeVectorPtr trees = folders.GetFolderAssocTrees();
  EXPECT_EQ(trees->GetActiveIndex(), 1);
  // The advanced tree has to carry its own mode and a selected root besides the active index; both
  // are set by leaving the page.
  EXPECT_EQ(trees->GetAt(1)->GetWorkingMode(), 1);
  EXPECT_NE(trees->GetAt(1)->GetValue().GetState(), AssocNotSelected);

  CPropPageSyncType& syncType = wizard.GetSyncTypePage();
  EXPECT_EQ(syncType.GetActiveTree().Get(), trees->GetAt(1).Get());
  // Only the pair on both computers is offered a choice.
  ASSERT_TRUE(syncType.IsEligible());
  EXPECT_EQ(syncType.GetGrid().rowCount(), 1);
  syncType.GetOption(0).click();
  // "...Therefore" goes on in the same paragraph, with its link under it.
  EXPECT_EQ(syncType.GetDescription().text().toStdString(),
            CPropPageSyncType::GetDescriptionText(0) +
                " before choosing this option, make sure selected folders do not contain the same items.");
  // Looks at the seam of the two texts: they have to join with a single space and without a line
  // break.
  EXPECT_NE(syncType.GetDescription().text().indexOf("afterwards. Therefore before choosing"), -1);
  EXPECT_TRUE(syncType.GetLearnMore().isVisible());
  {
    // Option 0 asks for confirmation before the wizard goes on. Rejecting the question must leave
    // the page as it is, so the same button can be pressed again below.
    CModalAnswerer cancel(false);
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(cancel.shown, 1);
    EXPECT_EQ(cancel.lastClass, "CDlgFirstSyncTypeWarning");
    EXPECT_EQ(wizard.GetActivePage(), &syncType);
  }
  {
    CModalAnswerer ok(true);
    // Accepting the same question lets the wizard reach the summary. Each block has its own
    // answerer, so both counts start at 0.
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    EXPECT_EQ(ok.shown, 1);
    EXPECT_EQ(wizard.GetActivePage(), &wizard.GetSummaryPage());
  }
  // Back and forth: looking at the page changed no cache, so the choice is
  // still offered.
  wizard.PressButton(CPairwellWizardBase::kIdBack);
  EXPECT_TRUE(syncType.IsEligible());
}

// Leaving from the very first page must not leave a group in the settings, neither in the list nor
// as the active one.
TEST(NewPartnership, CancelCreatesNothing) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, TRUE);
  Show(wizard);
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
  // The option at position 2 is stored as FirstSyncKeepOther; a test that edits this partnership
  // looks for that value.
  wizard.GetSyncTypePage().GetOption(2).click();
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  wizard.PressButton(CPairwellWizardBase::kIdFinish);
  // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function has
  // one to return.
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdFinish) << boxes.Last();
  CSynchroGroupPtr group = wizard.GetSynchroGroup();
  // The wizard itself only hands out the group; making it the active one in the settings is left
  // to the caller, here as in the program.
  road.settings->SetActiveSynchroGroup(group);
  return group;
}
}  // namespace

TEST(EditorWizard, EditsACopyAndKeepsTheProfiles) {
  Road road;
  CSynchroGroupPtr current = MakePartnership(road);
  // The editor writes into the group it is given, so it gets a clone. That is what makes it
  // possible to drop the changes on Cancel.
  CSynchroGroupPtr copy = current->Clone();
  CPartnershipEditorWizard editor(road.context, copy, road.settings, 1);
  CMessageBoxRecorder boxes;
  Show(editor);
  CPropPageSelectFolders& folders = editor.GetFoldersPage();
  ASSERT_EQ(editor.GetActivePage(), &folders) << boxes.Last();
  // The editor starts at the folder page, so there is nothing to go back to. The partner's name
  // comes from the group, as no page asks for it.
  EXPECT_FALSE(editor.IsButtonShown(CPairwellWizardBase::kIdBack));
  EXPECT_TRUE(folders.GetKindBox(CSimpleFolderAssocs::Contacts).GetCheck());
  EXPECT_EQ(editor.GetRemoteComputerName(), "127.0.0.1");

  // Another profile is refused and the stored one comes back.
  folders.GetLocalCombo().setCurrentText("Home");
  // Setting the text only changes the box. The handler is called by hand, as if the user had
  // picked the entry, and has to set the box back to "Work".
  folders.OnLocalProfileChanged();
  EXPECT_EQ(folders.GetLocalCombo().currentText(), "Work");
  EXPECT_EQ(folders.GetLocalProfile(), "Work");
  EXPECT_NE(boxes.Last().find("You cannot change MS Outlook profile in existing synchronization settings."),
            std::string::npos);

  // Adds a second pair next to Contacts. The copy then holds two pairs and the current group still
  // one.
  folders.GetKindBox(CSimpleFolderAssocs::Notes).click();
  editor.PressButton(CPairwellWizardBase::kIdNext);
  ASSERT_EQ(editor.GetActivePage(), &editor.GetSyncTypePage()) << boxes.Last();
  // The first-sync page is the editor's last one, so Finish takes the place of Cancel here and
  // there is no summary.
  EXPECT_TRUE(editor.IsButtonShown(CPairwellWizardBase::kIdFinish));
  EXPECT_FALSE(editor.IsButtonShown(CPairwellWizardBase::kIdCancel));
  // The first choice of Contacts stays with its pair.
  EXPECT_EQ(copy->GetFolderAssocTrees()->GetAt(0)->Children()[0]->GetValue().GetSyncTypes()->GetAt(0)->GetValue(),
            FirstSyncKeepOther);
  {
    // Only there so that a question at Finish can't stop the test; whether one is asked is not
    // checked here.
    CModalAnswerer ok(true);
    editor.PressButton(CPairwellWizardBase::kIdFinish);
  }
  EXPECT_EQ(editor.result(), CPairwellWizardBase::kIdFinish);
  // The editor returns the very object it was given, so the caller finds the edits in its own
  // clone.
  EXPECT_EQ(editor.GetSynchroGroup().Get(), copy.Get());
  EXPECT_EQ(copy->GetFolderAssocTrees()->GetAt(0)->GetChildCount(), 2u);
  // The current group is untouched until the caller applies the copy.
  EXPECT_EQ(current->GetFolderAssocTrees()->GetAt(0)->GetChildCount(), 1u);
}

// Taking Notes out of a partnership whose mail pair is the Inbox alone, with
// a subfolder paired below it: the simple view shows E-Mails with
// "Include subfolders", Finish asks no first-synchronisation question, and
// the edited tree holds Contacts and the Inbox pair as they were, nothing
// the user never chose.
TEST(EditorWizard, TakingAPairOutKeepsTheRestAndAsksNothing) {
  Road road;
  CSynchroGroupPtr current = MakePartnership(road);
  CMessageStorePtr store = WizardEnvironment::Store();
  CFolderAssocDescTreePtr tree = current->GetFolderAssocTrees()->GetAt(0);
  auto top = [&](uint32_t kind, const char* name) {
    // Takes the local id from the store's "Work" profile, so the pair points at the same folder
    // the wizard itself would find for this kind.
    CFolderAssocDescNodePtr n = CSimpleFolderAssocs::CreateNewDefaultTreeNode(
        store->GetDefaultFolderEntryId("Work", kind), name, kind,
        CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), false, PartnerTree());
    n->GetValue().SetState(AssocSelected);
    // Goes straight into the active group's tree. This has to happen before Clone below, or the
    // editor would not see the added pairs.
    tree->AddChild(n);
    return n;
  };
  top(0x20, "Notes");
  CFolderAssocDescNodePtr inbox = top(0x100, "Inbox");
  CFolderAssocDesc sub(VmGuid(), CFolderDescPtr(new CFolderDesc("00SUB", "Projects", false, 1)),
                       CFolderDescPtr(new CFolderDesc("R11", "Projects", false, 1)),
                       CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), false);
  sub.SetState(AssocSelected);
  inbox->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(sub)));
  // Kept as text from the original tree and compared with the edited clone at the end, so both
  // cloning and editing have to preserve the ids.
  const std::string contactsId = tree->Children()[0]->GetValue().GetId().ToString();
  const std::string inboxId = inbox->GetValue().GetId().ToString();

  CSynchroGroupPtr copy = current->Clone();
  CPartnershipEditorWizard editor(road.context, copy, road.settings, 1);
  CMessageBoxRecorder boxes;
  Show(editor);
  CPropPageSelectFolders& folders = editor.GetFoldersPage();
  ASSERT_EQ(editor.GetActivePage(), &folders) << boxes.Last();
  EXPECT_TRUE(folders.GetKindBox(CSimpleFolderAssocs::EMails).GetCheck());
  // The Inbox pair was made without the include flag, so the box can only be on because of the
  // subfolder paired below it.
  EXPECT_TRUE(folders.GetIncludeBox(CSimpleFolderAssocs::EMails).GetCheck());
  ASSERT_TRUE(folders.GetKindBox(CSimpleFolderAssocs::Notes).GetCheck());
  folders.GetKindBox(CSimpleFolderAssocs::Notes).click();
  editor.PressButton(CPairwellWizardBase::kIdNext);
  ASSERT_EQ(editor.GetActivePage(), &editor.GetSyncTypePage()) << boxes.Last();
  // Contacts and the Inbox were paired before the edit and nothing was added, so no pair is left
  // that needs a first choice.
  EXPECT_FALSE(editor.GetSyncTypePage().IsEligible());
  {
    // Would accept a question if one came up, so a wrong question shows as a count of 1 and not as
    // a test that hangs.
    CModalAnswerer ok(true);
    editor.PressButton(CPairwellWizardBase::kIdFinish);
    EXPECT_EQ(ok.shown, 0);
  }
  EXPECT_EQ(editor.result(), CPairwellWizardBase::kIdFinish);
  CFolderAssocDescTreePtr edited = copy->GetFolderAssocTrees()->GetAt(0);
  // Of Contacts, Notes and Inbox only Notes is gone, and the order of the others is kept: Contacts
  // at 0, Inbox at 1.
  ASSERT_EQ(edited->GetChildCount(), 2u);
  EXPECT_EQ(edited->Children()[0]->GetValue().GetId().ToString(), contactsId);
  EXPECT_EQ(edited->Children()[1]->GetValue().GetId().ToString(), inboxId);
  ASSERT_EQ(edited->Children()[1]->GetChildCount(), 1u);
  EXPECT_EQ(edited->Children()[1]->Children()[0]->GetValue().GetState(), AssocSelected);
}

TEST(EditorWizard, PartnerOfflineShowsTheStoredChoicesReadOnly) {
  Road road;
  CSynchroGroupPtr current = MakePartnership(road);
  CSynchroGroupPtr copy = current->Clone();
  road.partner.mode = CFakePartner::Silent;
  // Taken before the editor opens. A silent partner still records what it is asked, so an equal
  // count at the end shows that the editor sent it nothing.
  const size_t requests = road.partner.Requests().size();
  CPartnershipEditorWizard editor(road.context, copy, road.settings, 0);
  CMessageBoxRecorder boxes;
  Show(editor);
  CPropPageSelectFolders& folders = editor.GetFoldersPage();
  ASSERT_EQ(editor.GetActivePage(), &folders) << boxes.Last();
  // Being offline is shown on the page itself; no message box may interrupt the opening.
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_FALSE(folders.GetKindBox(0).isEnabled());
  EXPECT_FALSE(folders.GetViewButton().isVisible());
  EXPECT_TRUE(folders.GetOfflineText().isVisible());
  EXPECT_EQ(folders.GetOfflineText().text(),
            "Computer 127.0.0.1 is offline. If you want to edit your settings, bring 127.0.0.1 online.");
  EXPECT_TRUE(folders.GetTreeCtrl().IsReadOnly());
  // Next still works, so the stored first-sync choices can be looked at too, but they can't be
  // changed.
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
  Show(wizard);
  wizard.GetRemotePage().GetNameEdit().setText("127.0.0.1");
  // The echo is answered, the profile request is not.
  road.partner.mode = CFakePartner::Normal;
  // Called directly and not through the Next button: the button would also open the folder page at
  // once and leave no moment to silence the partner between the two requests.
  wizard.GetRemotePage().OnWizardNext();
  road.partner.mode = CFakePartner::Silent;
  // Opens the folder page by its index, 1 in a wizard without the welcome page. Its profile
  // request now gets no reply.
  wizard.SetActivePage(1);
  // The failure is reported and the wizard ends as by Cancel.
  EXPECT_FALSE(boxes.Last().empty());
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdCancel);
}

namespace {
// Runs fn on the UI thread once the wizard waits for the partner with the
// given text (or gives up after 5 s); the wait's own loop runs it.
void WhenWaiting(CPairwellWizardBase& wizard, const std::string& text, std::function<void()> fn) {
  // Lives on the heap because this function returns before the wait has even begun. The timer
  // removes itself after it has run fn.
  auto* poll = new QTimer();
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(poll, &QTimer::timeout, [poll, started, &wizard, text, fn] {
    const bool waiting = wizard.IsWaiting() && wizard.GetWaitPanel().GetText().text().toStdString() == text;
    // After five seconds fn runs even if the wait never came, so the test goes on and fails in its
    // checks. That is why a caller can't take the call of fn as proof that the wizard waited.
    if (!waiting && started->elapsed() < 5000) return;
    // Stopped before fn runs: fn may handle events itself, and a timer still running could then
    // call it a second time.
    poll->stop();
    poll->deleteLater();
    fn();
  });
  poll->start(20);
}
}  // namespace

TEST(PartnerWait, TheWindowKeepsWorkingAndCancelStopsWaitingOnThePage) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  CMessageBoxRecorder boxes;
  // No dialog is expected here. If the not-responding notice did open it would be accepted, and
  // the count below would give it away.
  CModalAnswerer answers(true);
  Show(wizard);
  CPropPageRemoteMachine& page = wizard.GetRemotePage();
  page.GetNameEdit().setText("127.0.0.1");
  road.partner.mode = CFakePartner::Hang;
  // Holding the old sender keeps its address in use, so the comparison at the end can't be fooled
  // by a new object in the same place.
  const CNotificationSenderPtr sender = page.GetSender();
  bool sawWait = false;
  WhenWaiting(wizard, "Waiting for 127.0.0.1 to answer...", [&] {
    // Recorded in a variable because the helper also calls this function when its time is up
    // without a wait.
    sawWait = wizard.IsWaiting();
    CPartnerWaitPanel& panel = wizard.GetWaitPanel();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ("Waiting for 127.0.0.1 to answer...", panel.GetText().text().toStdString());
    // The page and the Next button are locked during the wait, so a second request can't be
    // started from there; only the panel's Cancel stays usable for the user.
    EXPECT_FALSE(page.isEnabled());
    EXPECT_FALSE(wizard.GetButton(CPairwellWizardBase::kIdNext)->isEnabled());
    panel.GetCancelButton().click();
  });
  QElapsedTimer clock;
  clock.start();
  // Returns only when the wait is over, so the clock started just before it measures the whole
  // wait, including the time until the helper presses Cancel.
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_TRUE(sawWait);
  // Well before the request's own limits (5 s to connect, 60 s to read).
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_EQ(wizard.GetActivePage(), &page);
  // Cancelling is the user's own decision, so it ends quietly: no message box, and no notice that
  // the partner isn't responding.
  EXPECT_TRUE(boxes.texts.empty()) << boxes.Last();
  EXPECT_EQ(answers.shown, 0);
  // What the wait locked has to be usable again, or the user would be stuck on the page.
  EXPECT_TRUE(page.isEnabled());
  EXPECT_TRUE(wizard.GetButton(CPairwellWizardBase::kIdNext)->isEnabled());
  EXPECT_FALSE(wizard.GetWaitPanel().isVisible());
  // The abandoned request keeps its sender; the page has a new one.
  EXPECT_NE(sender.Get(), page.GetSender().Get());

  // The same for the connection test; then, answered, its text as before.
  WhenWaiting(wizard, "Waiting for 127.0.0.1 to answer...",
              [&] { wizard.GetWaitPanel().GetCancelButton().click(); });
  // Blocks until the function queued above has pressed Cancel; a cancelled test reports neither
  // success nor failure.
  page.OnTest();
  EXPECT_TRUE(boxes.texts.empty()) << boxes.Last();
  road.partner.mode = CFakePartner::Normal;
  page.OnTest();
  EXPECT_EQ(boxes.Last(), "The connection has been successfully established.");
  EXPECT_FALSE(wizard.IsWaiting());
}

TEST(PartnerWait, CancelWhileTheFolderPageOpensGoesBackAndClosingEndsTheWizard) {
  Road road;
  CNewSyncConfigWizard wizard(road.context, road.settings, FALSE);
  CMessageBoxRecorder boxes;
  Show(wizard);
  wizard.GetRemotePage().GetNameEdit().setText("127.0.0.1");
  // The partner answers the echo, then not the profile request.
  road.partner.mode = CFakePartner::HangAfterEcho;
  WhenWaiting(wizard, "Reading the Outlook profiles of 127.0.0.1...", [&] {
    // The folder page becomes active first and reads the profiles afterwards, so the wait is seen
    // on this page although the user pressed Next on the one before.
    EXPECT_EQ(wizard.GetActivePage(), &wizard.GetFoldersPage());
    EXPECT_EQ("Reading the Outlook profiles of 127.0.0.1...", wizard.GetWaitPanel().GetText().text().toStdString());
    wizard.GetWaitPanel().GetCancelButton().click();
  });
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  // With no profiles the folder page has nothing to show, so cancelling leads back to the page the
  // user came from.
  EXPECT_EQ(wizard.GetActivePage(), &wizard.GetRemotePage());
  EXPECT_TRUE(boxes.texts.empty()) << boxes.Last();
  // Cancel on the panel ends only the wait; the wizard itself stays open.
  EXPECT_TRUE(wizard.isVisible());

  // Closing the window while it waits ends the wizard as Cancel does.
  WhenWaiting(wizard, "Reading the Outlook profiles of 127.0.0.1...", [&] { wizard.close(); });
  // The partner is still in HangAfterEcho, so the echo is answered again and the wait comes up a
  // second time. This time the window is closed during it.
  wizard.PressButton(CPairwellWizardBase::kIdNext);
  EXPECT_FALSE(wizard.isVisible());
  EXPECT_EQ(wizard.result(), CPairwellWizardBase::kIdCancel);
  // No wait may be left behind after closing, and PressButton has to return although the window it
  // belongs to is gone from the screen.
  EXPECT_FALSE(wizard.IsWaiting());
  EXPECT_TRUE(boxes.texts.empty()) << boxes.Last();
  road.partner.mode = CFakePartner::Normal;
}

namespace {
// Saves the wizard's picture and checks that it shows the texts and that no
// text of the page is covered by another control.
void Check(CPairwellWizardBase& wizard, const char* name, const std::vector<std::string>& texts) {
  // Saved before the checks, so there is a picture to look at when one of them fails.
  WindowShots::Save(wizard, name, VMWIZARD_SCREENSHOT_DIR);
  for (const std::string& text : texts) EXPECT_TRUE(WindowShots::ShowsText(wizard, text)) << name << ": " << text;
  // The texts are looked for in the whole wizard, but overlaps only on the active page. Just the
  // first overlap is named in the message.
  std::vector<std::string> overlaps = WindowShots::OverlappingTexts(*wizard.GetActivePage());
  EXPECT_TRUE(overlaps.empty()) << name << ": " << (overlaps.empty() ? "" : overlaps[0]);
}
}  // namespace

// One long walk in which the steps depend on each other: the group finished by the new wizard is
// what both editors open later. A failed ASSERT therefore ends the whole test.
TEST(WizardScreenshots, EveryPageOfBothWizards) {
  Road road;
  CMessageBoxRecorder boxes;
  {
    CNewSyncConfigWizard wizard(road.context, road.settings, TRUE);
    Show(wizard);
    Check(wizard, "wizard_welcome",
          {CPropPageWelcome::kQuestion, "Yes, I have", "No, this is the first installation", "Learn more..."});
    // The question stands between the picture and its two answers; each
    // answer is centred over the panel that describes it.
    CPropPageWelcome& welcome = wizard.GetWelcomePage();
    EXPECT_TRUE(WindowShots::Shown(&welcome.GetQuestion()));
    // All of it, on its line.
    EXPECT_LE(welcome.GetQuestion().heightForWidth(welcome.GetQuestion().width()), welcome.GetQuestion().height());
    // Together with the next line this fixes the order from top to bottom: picture, question, Yes
    // button.
    EXPECT_GE(welcome.GetQuestion().y(), welcome.GetPictureRect().bottom());
    EXPECT_LE(welcome.GetQuestion().geometry().bottom(), welcome.GetYesButton().y());
    const struct {
      QWidget* button;
      QWidget* panel;
    } answers[] = {{&welcome.GetYesButton(), &welcome.GetYesPanel()}, {&welcome.GetNoButton(), &welcome.GetNoPanel()}};
    for (const auto& a : answers) {
      // One pixel of difference is allowed, because a centre in whole pixels is rounded when a
      // width is even.
      EXPECT_LE(std::abs(a.button->geometry().center().x() - a.panel->geometry().center().x()), 1)
          << a.button->geometry().x() << " over " << a.panel->geometry().x();
      EXPECT_LT(a.button->geometry().bottom(), a.panel->y());
    }
    EXPECT_LT(welcome.GetYesPanel().geometry().right(), welcome.GetNoPanel().x());
    wizard.GetWelcomePage().GetNoButton().click();
    CPropPageNextSteps& steps = wizard.GetWelcomePage().GetNextStepsPage();
    Check(wizard, "wizard_next_steps", {});
    // Each picture panel has its text under it, inside the page.
    for (int i = 0; i < CPropPageNextSteps::kStepCount; ++i) {
      QLabel& text = steps.GetStepText(i);
      EXPECT_TRUE(WindowShots::Shown(&text)) << i;
      EXPECT_FALSE(text.text().isEmpty());
      // The text has to start more than 115 pixels below the header's height, which leaves room
      // for the picture above it.
      EXPECT_GT(text.y(), steps.GetHeaderRect().Height() + 15 + 100) << i;
      EXPECT_LE(text.geometry().bottom(), steps.height()) << i;
      // The first text has no neighbour on its left. Each later one must start at or beyond the
      // right edge of the one before it.
      if (i > 0) {
        EXPECT_GE(text.x(), steps.GetStepText(i - 1).geometry().right()) << i;
      }
    }
    // Returns from the side branch to the welcome page and takes the other answer, so the rest of
    // the walk runs in the same wizard.
    wizard.PressButton(CPairwellWizardBase::kIdBack);
    wizard.GetWelcomePage().GetYesButton().click();
    CPropPageRemoteMachine& remote = wizard.GetRemotePage();
    remote.GetNameEdit().setText("127.0.0.1");
    Check(wizard, "wizard_remote_machine",
          {"Connection Test", "127.0.0.1", "For example: OFFICE-PC or 192.168.0.12", "Learn more..."});

    road.partner.mode = CFakePartner::Hang;
    WhenWaiting(wizard, "Waiting for 127.0.0.1 to answer...", [&] {
      // The picture has to be taken from inside the wait, because the panel is gone again when
      // OnTest returns. Cancel follows at once, or OnTest would go on waiting.
      Check(wizard, "wizard_waiting_for_partner", {"Waiting for 127.0.0.1 to answer..."});
      wizard.GetWaitPanel().GetCancelButton().click();
    });
    remote.OnTest();
    // The partner has to answer again before Next is pressed, or the wizard would not reach the
    // folder page.
    road.partner.mode = CFakePartner::Normal;

    wizard.PressButton(CPairwellWizardBase::kIdNext);
    CPropPageSelectFolders& folders = wizard.GetFoldersPage();
    ASSERT_EQ(wizard.GetActivePage(), &folders) << boxes.Last();
    // These two rows make two pairs, and those are the two rows expected in the grid of the
    // first-sync page.
    folders.GetKindBox(CSimpleFolderAssocs::Calendars).click();
    folders.GetKindBox(CSimpleFolderAssocs::Contacts).click();
    Check(wizard, "wizard_folders_simple", {"Include subfolders"});
    folders.OnToggleProfiles();
    Check(wizard, "wizard_folders_profiles", {"Profiles on this PC:", "Profiles on other PC:"});
    EXPECT_EQ(folders.GetLocalCombo().currentText(), "Work");
    EXPECT_EQ(folders.GetRemoteCombo().currentText(), "Outlook");
    folders.OnToggleProfiles();
    folders.OnToggleView();
    folders.GetTreeCtrl().expandAll();
    Check(wizard, "wizard_folders_advanced",
          {"Green - folders on this PC", "Red - folders on other PC", "Black - folders on both PCs"});
    // Recipes exists only in the partner's tree, so finding it shows that the advanced view
    // displays both computers' folders merged.
    EXPECT_FALSE(folders.GetTreeCtrl().findItems("Recipes", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
    // Back to the simple view before Next, so that the two rows ticked above are what the wizard
    // goes on with.
    folders.OnToggleView();

    wizard.PressButton(CPairwellWizardBase::kIdNext);
    CPropPageSyncType& syncType = wizard.GetSyncTypePage();
    ASSERT_EQ(wizard.GetActivePage(), &syncType) << boxes.Last();
    // Each choice's text stays clear of the controls at the page's bottom.
    for (int choice : {1, 2, 0}) {
      // Option 0 comes last in the list on purpose: it is the one that shows the second link,
      // whose text and place are checked after the loop.
      syncType.GetOption(choice).click();
      std::vector<std::string> overlaps = WindowShots::OverlappingTexts(syncType);
      EXPECT_TRUE(overlaps.empty()) << choice << ": " << (overlaps.empty() ? "" : overlaps[0]);
      // The casts give the two different control types one common type, which the list in the loop
      // needs.
      for (QWidget* below : {static_cast<QWidget*>(&syncType.GetViewButton()), static_cast<QWidget*>(&syncType.GetLearnMore())})
        EXPECT_LE(syncType.GetDescription().geometry().bottom(), below->y()) << choice;
    }
    Check(wizard, "wizard_sync_type",
          {"Both PCs", "This PC", "Other PC", "Learn more.", "Learn more about first synchronization settings..."});
    EXPECT_LT(syncType.GetLearnMore().geometry().bottom(), syncType.GetViewButton().y());
    // The help link has room for all of its text on its one line.
    for (VmHyperLink* link : {&syncType.GetHelpLink(), &syncType.GetLearnMore()}) {
      // The width is measured with the link's own font, so the check holds for whatever font the
      // machine has.
      const QString text = QString::fromStdString(link->GetLinkText());
      EXPECT_GE(link->width(), QFontMetrics(link->font()).horizontalAdvance(text)) << text.toStdString();
      // Lays the text out again within the link's width; the 1000 only gives it room to wrap. If
      // it needed a second line, the height would exceed the link's.
      EXPECT_LE(QFontMetrics(link->font()).boundingRect(QRect(0, 0, link->width(), 1000), Qt::TextWordWrap, text).height(),
                link->height())
          << text.toStdString() << " " << link->width() << "x" << link->height();
    }
    syncType.OnToggleView();
    Check(wizard, "wizard_sync_type_per_pair", {});
    EXPECT_EQ(syncType.GetGrid().rowCount(), 2);
    syncType.OnToggleView();
    // Option 0 is still chosen from the loop and would open its warning at Next. No answerer runs
    // in this test, so the dialog would block it; option 1 asks nothing.
    syncType.GetOption(1).click();
    wizard.PressButton(CPairwellWizardBase::kIdNext);
    ASSERT_EQ(wizard.GetActivePage(), &wizard.GetSummaryPage()) << boxes.Last();
    Check(wizard, "wizard_summary", {"Autosync is OFF", "Turn ON"});
    wizard.PressButton(CPairwellWizardBase::kIdFinish);
    ASSERT_EQ(wizard.result(), CPairwellWizardBase::kIdFinish);
    // Makes the finished group the active one, from where the editor part below takes it.
    road.settings->SetActiveSynchroGroup(wizard.GetSynchroGroup());
  }
  CSynchroGroupPtr current = road.settings->GetActiveSynchroGroup();
  {
    // Each editor gets its own clone, so what the first one does to its group can't change what
    // the offline one shows.
    CPartnershipEditorWizard editor(road.context, current->Clone(), road.settings, 1);
    Show(editor);
    ASSERT_EQ(editor.GetActivePage(), &editor.GetFoldersPage()) << boxes.Last();
    Check(editor, "wizard_editor_folders", {"Include subfolders"});
    editor.PressButton(CPairwellWizardBase::kIdNext);
    Check(editor, "wizard_editor_sync_type", {});
    // The editor is left here without pressing Finish; only the presence of the button is checked.
    EXPECT_TRUE(editor.IsButtonShown(CPairwellWizardBase::kIdFinish));
  }
  {
    // Set before the editor is built, so that the partner gives no reply from the moment the
    // editor opens. The page then has to show its offline text.
    road.partner.mode = CFakePartner::Silent;
    CPartnershipEditorWizard editor(road.context, current->Clone(), road.settings, 0);
    Show(editor);
    Check(editor, "wizard_editor_offline",
          {"Computer 127.0.0.1 is offline. If you want to edit your settings, bring 127.0.0.1 online."});
  }
}
