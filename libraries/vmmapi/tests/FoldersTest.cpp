// Folder paths, subfolders, moving and deleting messages, and the cleaner.
#include "CMAPIMessageCleaner.h"
#include "VmExceptionMAPI.h"
#include "VmMAPIFixture.h"

namespace {

// The folder may get a different name than the one passed, since a taken name receives a numeric
// suffix.
VmIMAPIFolder Child(VmIMAPIFolder& parent, const char* name) { return parent.CreateSubfolderWithUniqueName(name); }

// A path starts with the store's display name, which stands in for the root folder, and adds one
// part per level below it.
TEST(FolderTest, PathsFromTheStoreNameDown) {
  VmIMsgStore& store = VmMAPIEnvironment::Store();
  VmIMAPIFolder root(store.OpenRootFolder());
  EXPECT_EQ("Personal Folders", root.GetFolderPath(store.p, '\\'));
  VmIMAPIFolder a = NewTestFolder(store, "PathA");
  VmIMAPIFolder b = Child(a, "PathB");
  EXPECT_EQ("Personal Folders\\PathA", a.GetFolderPath(store.p, '\\'));
  EXPECT_EQ("Personal Folders\\PathA\\PathB", b.GetFolderPath(store.p, '\\'));
  // The parents can be opened through the session as well as through the store, with the same path
  // as the result.
  EXPECT_EQ("Personal Folders\\PathA\\PathB", b.GetFolderPath(VmMAPIEnvironment::Session().p, '\\'));

  // A folder beside the IPM subtree, below the nameless top of the store.
  VmSBinary rootParent;
  // The root folder opened above is itself a child. Its parent is the top of the store, which lies
  // outside the usual tree.
  root.GetProp(PR_PARENT_ENTRYID, rootParent);
  VmIMAPIFolder top;
  ASSERT_EQ(S_OK, store.OpenEntry(rootParent, top, MAPI_BEST_ACCESS));
  ASSERT_FALSE(top.IsEmpty());
  VmIMAPIFolder outside = Child(top, "Outside");
  // The top has an empty name, so the path is an empty part, the separator and then "Outside".
  EXPECT_EQ("\\Outside", outside.GetFolderPath(store.p, '\\'));
}

// Three requests for "Archive" give Archive, Archive_1 and Archive_2: the first keeps the plain
// name and the suffix counts up from 1.
TEST(FolderTest, SubfoldersByNameUniqueNamesAndDepthSearch) {
  VmIMAPIFolder parent = NewTestFolder(VmMAPIEnvironment::Store(), "Sub");
  VmIMAPIFolder archive = Child(parent, "Archive");
  Child(parent, "Archive");
  VmIMAPIFolder third = Child(parent, "Archive");
  std::string name;
  third.GetProp(PR_DISPLAY_NAME_A, name);
  EXPECT_EQ("Archive_2", name);

  // Asked for in capitals but stored as Archive_1, so the lookup has to ignore case.
  VmIMAPIFolder found = parent.OpenSubfolderByName("ARCHIVE_1");
  ASSERT_FALSE(found.IsEmpty());
  found.GetProp(PR_DISPLAY_NAME_A, name);
  EXPECT_EQ("Archive_1", name);
  EXPECT_TRUE(parent.OpenSubfolderByName("Nope").IsEmpty());

  VmIMAPIFolder deep = Child(archive, "Deep");
  VmSBinary deepId;
  deep.GetProp(PR_ENTRYID, deepId);
  // Deep lies two levels below parent, inside Archive, so the search must descend. The sibling
  // Archive_2 does not contain it.
  EXPECT_TRUE(parent.ContainsFolder(deepId));
  EXPECT_FALSE(third.ContainsFolder(deepId));

  SPropValue cls{};
  cls.ulPropTag = PR_CONTAINER_CLASS_A;
  // A longer class such as IPF.Appointment.Birthday gets the type of its base class, and case is
  // ignored. IPM.Other is no known folder class and falls back to 0x1.
  const std::pair<const char*, ULONG> kinds[] = {
      {"IPF.Appointment.Birthday", 0x10}, {"ipf.CONTACT", 0x8}, {"IPM.Other", 0x1}, {"IPF.StickyNote", 0x20}};
  for (const auto& k : kinds) {
    cls.Value.lpszA = const_cast<LPSTR>(k.first);
    ASSERT_EQ(S_OK, VmMAPIModule::Instance().HrSetOneProp(deep.GetMAPIProp(), &cls));
    EXPECT_EQ(k.second, deep.GetFolderType()) << k.first;
  }

  // A store that collides on every name cannot keep the caller for ever.
  SetFault("IMAPIFolder::CreateFolder", MAPI_E_COLLISION, 0);
  // Each suffix tried collides again, so the call has to give up with an exception at some point.
  EXPECT_THROW(parent.CreateSubfolderWithUniqueName("Loop"), Error::VmExceptionMAPI);
  // Faults are set by call name, not for one object, so one left behind would also hit later
  // tests.
  ClearFaults();
}

TEST(FolderTest, MoveAndDeleteMessages) {
  VmIMAPIFolder from = NewTestFolder(VmMAPIEnvironment::Store(), "MoveFrom");
  VmIMAPIFolder to = NewTestFolder(VmMAPIEnvironment::Store(), "MoveTo");
  VmIMessage m = NewMessage(from, "Moving");
  VmSBinary id;
  m.GetProp(PR_ENTRYID, id);
  m.Release();
  EXPECT_TRUE(from.MoveMessage(id, to));
  VmIMAPIFolder none;
  // An empty target folder is answered with false, not an exception.
  EXPECT_FALSE(from.MoveMessage(id, none));
  // Starts at a value no count can have, so a failed read cannot pass for a result.
  LONG count = -1;
  to.GetProp(PROP_TAG(PT_LONG, 0x3602), count);  // content count
  EXPECT_EQ(1, count);

  VmIMessage gone = NewMessage(to, "Gone");
  VmSBinary goneId;
  gone.GetProp(PR_ENTRYID, goneId);
  gone.Release();
  // The first deletion must succeed, so that the failure of the second can only come from the
  // message being gone.
  EXPECT_NO_THROW(to.DeleteMessage(goneId));
  try {
    to.DeleteMessage(goneId);  // no longer there
    FAIL() << "deleting a missing message";
  } catch (const Error::VmExceptionMAPI& e) {
    EXPECT_NE(std::string::npos, e.GetText().find("Failed to delete MAPI message"));
  }
}

ULONG Rows(IMAPITable* t) {
  ULONG n = 0;
  t->GetRowCount(0, &n);
  return n;
}

// Fills a message with several attachments and recipients, so that removing just the first of each
// would not be enough.
TEST(CleanerTest, EmptiesAttachmentsRecipientsAndProperties) {
  VmIMAPIFolder folder = NewTestFolder(VmMAPIEnvironment::Store(), "Clean");
  VmIMessage m = NewMessage(folder, "Full", false);
  for (int i = 0; i < 3; ++i) AddAttachment(m, "a" + std::to_string(i) + ".txt", "data");
  AddRecipient(m, "Ann", "ann@example.org");
  AddRecipient(m, "Bob", "bob@example.org");
  ASSERT_EQ(S_OK, m.p->SaveChanges(KEEP_OPEN_READWRITE));

  CMAPIMessageCleaner cleaner;
  VmIMessage empty;
  // An empty holder must be accepted without any effect or exception.
  cleaner.Proceed(empty);
  cleaner.Proceed(m);
  // KEEP_OPEN_READWRITE leaves the message usable after saving; the tables and the later flushes
  // still need it.
  ASSERT_EQ(S_OK, m.p->SaveChanges(KEEP_OPEN_READWRITE));
  CComPtr<IMAPITable> atts, recips;
  m.p->GetAttachmentTable(0, &atts);
  m.p->GetRecipientTable(0, &recips);
  EXPECT_EQ(0u, Rows(atts));
  EXPECT_EQ(0u, Rows(recips));
  std::string subject;
  // The property is removed, not set to empty text, so reading it fails.
  EXPECT_TRUE(FAILED(m.GetProp(PR_SUBJECT_A, subject)));

  // Without recipients nothing is queried; a failed count is an error.
  SetFault("HrQueryAllRows", MAPI_E_CALL_FAILED, 0);
  // The recipients are already gone, so the flush must stop at the count of zero. If it went on to
  // query rows, the fault would make it throw.
  EXPECT_NO_THROW(cleaner.FlushRecipientsList(m));
  ClearFaults();
  // Now the count itself fails. Treating that as "no recipients" would silently leave them in
  // place, so the cleaner has to throw.
  SetFault("IMAPITable::GetRowCount", MAPI_E_CALL_FAILED, 1);
  EXPECT_THROW(cleaner.FlushRecipientsList(m), Error::VmExceptionMAPI);
  ClearFaults();
}

}  // namespace
