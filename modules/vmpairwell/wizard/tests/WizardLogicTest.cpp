// The wizard's page logic without windows: the simple view's pairs, the
// first-sync eligibility and storing, the partner checks and the profile
// search.
#include <gtest/gtest.h>

#include "FirstSyncTypeChoice.h"
#include "FolderTasks.h"
#include "RemoteMachineProbe.h"
#include "SimpleFolderAssocs.h"
#include "VmExceptionText.h"
#include "WizardFixture.h"
#include "WizardText.h"

namespace {
// Plays the store's lookup of a default folder id. The number is written in decimal, so
// LocalId(0x10) is "L16".
std::string LocalId(uint32_t kind) { return "L" + std::to_string(kind); }

// Describes the top level only, as local name, "=", remote id and a "+" for included subfolders:
// "Inbox=R01+". Pairs further down have to be checked separately.
std::vector<std::string> Names(const CFolderAssocDescNode& tree) {
  std::vector<std::string> names;
  for (const auto& c : tree.Children())
    names.push_back(c->GetValue().GetLocalFolder()->GetName() + "=" + c->GetValue().GetRemoteFolder()->GetEntryId() +
                    (c->GetValue().GetIncludeSubfolders() ? "+" : ""));
  return names;
}
}  // namespace

// The rows are ticked in another order than the pairs come out, so the expected list shows that
// the builder sets the order. The one E-Mails row yields three pairs, and its include flag reaches
// all three.
TEST(SimpleFolderAssocs, BuildsPairsInCreationOrderAndReadsThemBack) {
  CSimpleFolderAssocs rows;
  rows.checked[CSimpleFolderAssocs::Tasks] = rows.checked[CSimpleFolderAssocs::Calendars] = true;
  rows.checked[CSimpleFolderAssocs::EMails] = rows.include[CSimpleFolderAssocs::EMails] = true;
  rows.checked[CSimpleFolderAssocs::Journal] = true;
  CFolderAssocDescTree tree;
  rows.BuildInto(tree, LocalId, PartnerTree());
  EXPECT_EQ(Names(tree), (std::vector<std::string>{"Calendars=R04", "Journal=R08", "Tasks=R07", "Inbox=R01+",
                                                    "Sent Items=R02+", "Drafts=R03+"}));
  for (const auto& c : tree.Children()) {
    EXPECT_EQ(c->GetValue().GetState(), AssocSelected);
    EXPECT_EQ(c->GetValue().GetLocalFolder()->GetKind() & 0x10000, 0x10000);
  }
  // The lookup is asked with the bare kind 0x10, although the folder in the pair carries 0x10000
  // as well. A lookup passed to BuildInto has to expect the bare form.
  EXPECT_EQ(tree.Children()[0]->GetValue().GetLocalFolder()->GetEntryId(), LocalId(0x10));

  CSimpleFolderAssocs back;
  // Reading folds the three mail pairs back into the single E-Mails row, so a build followed by a
  // read gives the same rows.
  back.ReadFrom(tree);
  EXPECT_EQ(back.checked, rows.checked);
  EXPECT_EQ(back.include, rows.include);
}

TEST(SimpleFolderAssocs, KeepsChoicesPerKindAndKeptPairsAsTheyAre) {
  CSimpleFolderAssocs rows;
  rows.checked[CSimpleFolderAssocs::Contacts] = rows.checked[CSimpleFolderAssocs::EMails] = true;
  CFolderAssocDescTree tree;
  rows.BuildInto(tree, LocalId, PartnerTree());
  for (const auto& c : tree.Children()) c->GetValue().GetSyncTypes()->GetAt(0)->SetValue(FirstSyncKeepOther);
  // Builds over the filled tree a second time. The four pairs (Contacts and three for mail) must
  // still hold the value written above, which would be lost if they were created anew.
  rows.BuildInto(tree, LocalId, PartnerTree());
  ASSERT_EQ(tree.GetChildCount(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(tree.Children()[i]->GetValue().GetSyncTypes()->GetAt(0)->GetValue(), FirstSyncKeepOther);
  // A row checked anew takes the choice its kind had before.
  rows.checked[CSimpleFolderAssocs::Contacts] = false;
  rows.BuildInto(tree, LocalId, PartnerTree());
  rows.checked[CSimpleFolderAssocs::Contacts] = true;
  CFolderAssocDescTree fresh;
  rows.BuildInto(fresh, LocalId, PartnerTree());
  // Choices live in the tree and not in the rows: the new tree has no earlier pair to take one
  // from, so Contacts starts at 0.
  EXPECT_EQ(fresh.Children()[0]->GetValue().GetSyncTypes()->GetAt(0)->GetValue(), 0);
}

// The simple view shows what is paired and keeps it: a row whose pair has a
// paired subfolder shows "Include subfolders"; taking one row out leaves
// the other rows' pairs as they were (same ids, their subfolder pairs, only
// the mail folders that were paired); unticking the include box drops the
// paired subfolders; a pair taken out earlier (unselected) is no row.
TEST(SimpleFolderAssocs, EditKeepsWhatIsPairedAndAddsNothingUnchosen) {
  CFolderAssocDescTree tree;
  // Puts a default pair into the tree directly, without the rows, so the test can start from a
  // state BuildInto would not produce: an Inbox pair without Sent Items and Drafts.
  auto top = [&](uint32_t kind, const char* name, bool plus) {
    CFolderAssocDescNodePtr n = CSimpleFolderAssocs::CreateNewDefaultTreeNode(
        LocalId(kind), name, kind, CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), plus,
        PartnerTree());
    n->GetValue().SetState(AssocSelected);
    tree.AddChild(n);
    return n;
  };
  CFolderAssocDescNodePtr notes = top(0x20, "Notes", false);
  CFolderAssocDescNodePtr inbox = top(0x100, "Inbox", false);
  CFolderAssocDescNodePtr journal = top(0x4, "Journal", false);
  journal->GetValue().SetState(AssocNotSelected);
  CFolderAssocDesc sub(VmGuid(), CFolderDescPtr(new CFolderDesc("LSUB", "Projects", false, 1)),
                       CFolderDescPtr(new CFolderDesc("RSUB", "Projects", false, 1)),
                       CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), false);
  sub.SetState(AssocSelected);
  inbox->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(sub)));
  // Compared after the rebuild to show that the Inbox pair itself was taken over.
  const VmGuid inboxId = inbox->GetValue().GetId();

  CSimpleFolderAssocs rows;
  rows.ReadFrom(tree);
  EXPECT_TRUE(rows.checked[CSimpleFolderAssocs::Notes]);
  EXPECT_FALSE(rows.include[CSimpleFolderAssocs::Notes]);
  EXPECT_TRUE(rows.checked[CSimpleFolderAssocs::EMails]);
  // The Inbox pair was made without the include flag; its paired subfolder alone turns the row's
  // box on.
  EXPECT_TRUE(rows.include[CSimpleFolderAssocs::EMails]);
  EXPECT_FALSE(rows.checked[CSimpleFolderAssocs::Journal]);

  rows.checked[CSimpleFolderAssocs::Notes] = false;
  rows.BuildInto(tree, LocalId, PartnerTree());
  // The E-Mails row is still checked, yet Sent Items and Drafts are not added: a row that already
  // has a pair keeps what it has.
  EXPECT_EQ(Names(tree), std::vector<std::string>{"Inbox=R01"});
  EXPECT_TRUE(tree.Children()[0]->GetValue().GetId() == inboxId);
  ASSERT_EQ(tree.Children()[0]->GetChildCount(), 1u);
  EXPECT_EQ(tree.Children()[0]->Children()[0]->GetValue().GetLocalFolder()->GetEntryId(), "LSUB");

  rows.include[CSimpleFolderAssocs::EMails] = false;
  rows.BuildInto(tree, LocalId, PartnerTree());
  // The text looks as before because Names shows the top level only; the lost subfolder pair shows
  // in the child count below.
  EXPECT_EQ(Names(tree), std::vector<std::string>{"Inbox=R01"});
  EXPECT_EQ(tree.Children()[0]->GetChildCount(), 0u);
}

// The calendar pair is built before the missing contacts folder is found and stays in the tree
// after the exception, so a caller that catches it holds a partly built tree.
TEST(SimpleFolderAssocs, PartnerWithoutDefaultFolderStopsAtThatRow) {
  CFolderDescNodePtr partner(new CFolderDescTree());
  partner->AddChild(CFolderDescNodePtr(new CFolderDescNode(CFolderDescPtr(new CFolderDesc("R1", "Cal", false, 0x10010)))));
  // A contacts folder that is not the default one does not count.
  partner->AddChild(CFolderDescNodePtr(new CFolderDescNode(CFolderDescPtr(new CFolderDesc("R2", "Con", false, 0x8)))));
  CSimpleFolderAssocs rows;
  rows.checked[CSimpleFolderAssocs::Calendars] = rows.checked[CSimpleFolderAssocs::Contacts] = true;
  CFolderAssocDescTree tree;
  try {
    rows.BuildInto(tree, LocalId, partner);
    FAIL() << "no exception";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ(e.GetText(), "Failed to find default 'Contacts' folder on the remote computer.");
  }
  EXPECT_EQ(Names(tree), std::vector<std::string>{"Calendars=R1"});
}

TEST(FirstSyncTypeChoice, OffersSelectedPairsOnBothSidesNotYetSyncedWithThePartner) {
  CMessageStorePtr store = WizardEnvironment::Store();
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  auto add = [&](const std::string& id, int32_t state) {
    CFolderAssocDescNodePtr n(new CFolderAssocDescNode(CFolderAssocDesc(
        VmGuid(), CFolderDescPtr(new CFolderDesc(id, id, false, 1)), CFolderDescPtr(new CFolderDesc("R" + id, id, false, 1)),
        CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), false)));
    n->GetValue().SetState(state);
    tree->AddChild(n);
    return n;
  };
  // The blanks around the id are trimmed when ids are collected, so this pair is reported as "A1"
  // and the exclusion list has to name it that way.
  add(" A1 ", AssocSelected);
  add("B2", AssocNotSelected);
  add("", AssocSelected);
  // A task on either side rules a pair out: C3 has one on the local side, D4 on the remote side.
  // Both still count as chosen folders.
  add("C3", AssocSelected)->GetValue().SetLocalTask(Tasks::ITaskPtr(Tasks::CreateTask(2000)));
  add("D4", AssocSelected)->GetValue().SetRemoteTask(Tasks::ITaskPtr(Tasks::CreateTask(2000)));
  std::set<std::string> ids = CFirstSyncTypeChoice::CollectEligible(CFolderAssocDescNodePtr(tree.Get()), *store, "{G}");
  EXPECT_EQ(ids, std::set<std::string>{"A1"});
  // A pair chosen before the edit is not asked about again.
  EXPECT_EQ(CFirstSyncTypeChoice::ChosenFolders(CFolderAssocDescNodePtr(tree.Get())),
            (std::set<std::string>{"A1", "C3", "D4"}));
  EXPECT_TRUE(
      CFirstSyncTypeChoice::CollectEligible(CFolderAssocDescNodePtr(tree.Get()), *store, "{G}", {"A1"}).empty());

  // 7 is no known choice and is stored as FirstSyncKeepBoth. Storing goes to each top-level pair,
  // including the unselected B2 and the one without an id, and the true flag makes entry 1 the
  // active one.
  CFirstSyncTypeChoice::Store(CFolderAssocDescNodePtr(tree.Get()), 7, true);
  for (const auto& c : tree->Children()) {
    EXPECT_EQ(c->GetValue().GetSyncTypes()->GetAt(0)->GetValue(), FirstSyncKeepBoth);
    EXPECT_EQ(c->GetValue().GetSyncTypes()->GetActiveIndex(), 1);
  }
  // Both variables start with values that differ from the expected ones, so the checks fail if
  // ReadRoot leaves either of them unset.
  bool perPair = false;
  int32_t choice = -1;
  CFirstSyncTypeChoice::ReadRoot(CFolderAssocDescNodePtr(tree.Get()), perPair, choice);
  EXPECT_TRUE(perPair);
  EXPECT_EQ(choice, 0);
}

// One partner serves all the checks; its name and mode are changed between calls, so each check
// depends on the settings made just above it.
TEST(RemoteMachineProbe, TellsPartnerOwnMachineSilenceAndWrongReplies) {
  CFakePartner partner;
  CNotificationSender sender;
  EXPECT_EQ(CRemoteMachineProbe::ConnectionTest("127.0.0.1", partner.Port()), CRemoteMachineProbe::Answered);
  EXPECT_EQ(CRemoteMachineProbe::AcceptanceCheck(sender, "127.0.0.1", partner.Port()), CRemoteMachineProbe::Answered);
  partner.computerName = "this-pc";  // this computer's own name, other case
  EXPECT_EQ(CRemoteMachineProbe::ConnectionTest("127.0.0.1", partner.Port()), CRemoteMachineProbe::OwnMachine);
  EXPECT_EQ(CRemoteMachineProbe::AcceptanceCheck(sender, "127.0.0.1", partner.Port()), CRemoteMachineProbe::OwnMachine);
  partner.computerName = "PARTNER-PC";
  partner.mode = CFakePartner::WrongReply;
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          CRemoteMachineProbe::ConnectionTest("127.0.0.1", partner.Port());
        } catch (const Error::VmExceptionText& e) {
          EXPECT_EQ(e.GetText(), "Invalid response from server received.");
          throw;
        }
      },
      Error::VmExceptionText);
  // At Next any reply from another computer will do.
  EXPECT_EQ(CRemoteMachineProbe::AcceptanceCheck(sender, "127.0.0.1", partner.Port()), CRemoteMachineProbe::Answered);
  // The partner accepts the connection and closes it without a reply; that counts as not
  // responding, just like the refused connection further down.
  partner.mode = CFakePartner::Silent;
  EXPECT_EQ(CRemoteMachineProbe::AcceptanceCheck(sender, "127.0.0.1", partner.Port()),
            CRemoteMachineProbe::NotResponding);
  // Port 1: nobody listens there.
  EXPECT_EQ(CRemoteMachineProbe::ConnectionTest("127.0.0.1", 1), CRemoteMachineProbe::NotResponding);
  EXPECT_EQ(CRemoteMachineProbe::AcceptanceCheck(sender, "127.0.0.1", 1), CRemoteMachineProbe::NotResponding);
}

// "out" fits entries 1, 2 and 3 and the first one wins, whatever its case. "OUTLOOK 2" skips entry
// 1, which is shorter than the text, and finds 2. An empty text finds nothing, although every
// entry begins with it.
TEST(WizardText, ProfileSearchTakesTheFirstEntryBeginningWithTheText) {
  const std::vector<std::string> list{"Archive", "Outlook", "Outlook 2", "outbox"};
  struct {
    const char* text;
    int index;
  } const cases[] = {{"out", 1}, {"OUTLOOK 2", 2}, {"", -1}, {"Z", -1}, {"outb", 3}};
  for (const auto& c : cases) EXPECT_EQ(WizardText::SelectString(list, c.text), c.index) << c.text;
  EXPECT_EQ(WizardText::Trim("  PC-1 \t"), "PC-1");
  EXPECT_EQ(WizardText::Trim("   "), "");
}
