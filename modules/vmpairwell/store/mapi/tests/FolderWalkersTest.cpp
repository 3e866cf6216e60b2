// Folder trees, hierarchy walks and subfolder lists over the MAPI layer.
#include <functional>
#include <memory>

#include "FolderKind.h"
#include "FolderWalkers.h"
#include "MapiFoldersTreeBuilder.h"
#include "StoreMapiFixture.h"
#include "VmException.h"

namespace {

// Searches depth first, testing the node before its children, and compares ids as exact text. An
// empty pointer means no match, which the tests use to show that a folder was left out of the
// tree.
CFolderDescNodePtr FindNode(const CFolderDescNodePtr& node, const std::string& entryId) {
  if (node->GetValue()->GetEntryId() == entryId) return node;
  for (const CFolderDescNodePtr& child : node->Children())
    if (CFolderDescNodePtr found = FindNode(child, entryId)) return found;
  return CFolderDescNodePtr();
}

// Stops at the first node that passes. The tests negate the result to state that no node in the
// whole tree has some property.
bool AnyNode(const CFolderDescNodePtr& node, const std::function<bool(const CFolderDesc&)>& test) {
  if (test(*node->GetValue())) return true;
  for (const CFolderDescNodePtr& child : node->Children())
    if (AnyNode(child, test)) return true;
  return false;
}

void SetBool(VmIMAPIFolder& folder, ULONG tag, bool value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.b = value;
  // A failed ASSERT in a helper returns only from the helper: the failure is recorded, but the
  // calling test carries on.
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().HrSetOneProp(folder.GetMAPIProp(), &v));
  ASSERT_EQ(S_OK, folder.p->SaveChanges(KEEP_OPEN_READWRITE));
}

// Runs the builder on a single node with the given id and hands back the error text. Returning "no
// exception" on success makes the caller's comparison fail with a readable value.
std::string TreeError(const std::string& entryId) {
  CFolderDescNodePtr node(new CFolderDescNode(CFolderDescPtr(new CFolderDesc(entryId, "x", false, 1))));
  CMapiSession session = StoreMapiEnvironment::Session();
  try {
    CMapiFoldersTreeBuilder(session.GetStore(), node, session.GetDefaultFolders()).Proceed();
  } catch (const Error::VmException& e) {
    return e.GetText();
  }
  return "no exception";
}

}  // namespace

TEST(FolderTree, HoldsVisibleFoldersWithKindsAndMarksDefaultFolders) {
  VmIMAPIFolder top = NewRootFolder("Tree top", "");
  VmIMAPIFolder contacts = NewSubfolder(top, "Friends", "IPF.Contact.Special");
  VmIMAPIFolder odd = NewSubfolder(top, "Odd", "IPF.Unknown");
  VmIMAPIFolder deep = NewSubfolder(contacts, "Deep", "IPF.Task");
  VmIMAPIFolder hidden = NewSubfolder(top, "Hidden", "IPF.Note");
  SetBool(hidden, PR_ATTR_HIDDEN, true);
  // Created under a plain name and then renamed, so that the backup folder's name is met in other
  // letter case and with spaces around it. The tree must still leave it out.
  VmIMAPIFolder lookalike = NewSubfolder(top, "x", "IPF.Note");
  ASSERT_EQ(S_OK, lookalike.SetProp(PR_DISPLAY_NAME_A, "  vmBACKUPfolder "));
  ASSERT_EQ(S_OK, lookalike.p->SaveChanges(KEEP_OPEN_READWRITE));
  // A calendar whose class says otherwise is still the default calendar.
  VmIMsgStore store = StoreMapiEnvironment::Session().GetStore();
  VmIMAPIFolder calendar(store.OpenDefaultFolder(VmIMsgStore::Calendar));
  ASSERT_EQ(S_OK, calendar.SetProp(PR_CONTAINER_CLASS_A, "IPF.Note"));
  ASSERT_EQ(S_OK, calendar.p->SaveChanges(KEEP_OPEN_READWRITE));

  // Asked for only after the folder changes above are saved, since the checks below expect the
  // tree to reflect them.
  CRefCountPtr<CFolderDescTree> tree = StoreMapiEnvironment::MessageStore().GetFoldersTree("Work");
  CFolderDescNodePtr root(tree.Get());
  // The root node stands for no folder of its own: its id is empty and its kind is 0.
  EXPECT_EQ("", root->GetValue()->GetEntryId());
  EXPECT_EQ(0, root->GetValue()->GetKind());

  const struct {
    // The rows point at the wrappers themselves; std::addressof gets their address even if the
    // wrapper overloads operator&.
    const VmIMAPIFolder* folder;
    int32_t kind;
    // Counts visible children only. Four folders were made under "Tree top", but the hidden one
    // and the lookalike drop out, which leaves 2.
    size_t children;
  } cases[] = {{std::addressof(top), FolderKindMail, 2}, {std::addressof(contacts), FolderKindContacts, 1}, {std::addressof(odd), FolderKindMail, 0},
               {std::addressof(deep), FolderKindTasks, 0}, {std::addressof(calendar), FolderKindCalendar | FolderKindDefault, 0}};
  for (const auto& c : cases) {
    CFolderDescNodePtr node = FindNode(root, EntryIdOf(*c.folder));
    // Has to stop the test here, because the next lines dereference the node.
    ASSERT_TRUE(node) << NameOf(*c.folder);
    EXPECT_EQ(c.kind, node->GetValue()->GetKind()) << NameOf(*c.folder);
    EXPECT_EQ(c.children, node->GetChildCount()) << NameOf(*c.folder);
    EXPECT_EQ(NameOf(*c.folder), node->GetValue()->GetName());
  }
  EXPECT_TRUE(FindNode(root, EntryIdOf(contacts))->GetValue()->GetHasSubfolders());
  // Two steps up from "Deep" lead through "Friends" to "Tree top". Comparing raw pointers shows
  // that parent links reach the very node found from the root, not an equal copy.
  EXPECT_EQ(FindNode(root, EntryIdOf(top)).Get(), FindNode(root, EntryIdOf(deep))->GetParent()->GetParent().Get());
  EXPECT_FALSE(FindNode(root, EntryIdOf(hidden)));
  EXPECT_FALSE(FindNode(root, EntryIdOf(lookalike)));
  EXPECT_FALSE(AnyNode(root, [](const CFolderDesc& d) { return d.GetName() == "VmBackupFolder"; }));
  // Every default folder is marked, and only those.
  CMapiDefaultFoldersEntryIdsPtr defaults = StoreMapiEnvironment::Session().GetDefaultFolders();
  for (const auto& kv : *defaults) {
    CFolderDescNodePtr node = FindNode(root, kv.first);
    ASSERT_TRUE(node);
    // The map holds bare kinds, so the default bit is added before comparing.
    EXPECT_EQ(static_cast<int32_t>(kv.second) | FolderKindDefault, node->GetValue()->GetKind());
  }
  EXPECT_FALSE(AnyNode(root, [&](const CFolderDesc& d) {
    return (d.GetKind() & FolderKindDefault) != 0 && !defaults->IsDefaultFolder(d.GetEntryId());
  }));

  // Puts the calendar's class back, so that tests using the same store afterwards do not find it
  // marked as mail.
  ASSERT_EQ(S_OK, calendar.SetProp(PR_CONTAINER_CLASS_A, "IPF.Appointment"));
  ASSERT_EQ(S_OK, calendar.p->SaveChanges(KEEP_OPEN_READWRITE));
}

TEST(FolderTree, FolderThatCannotBeOpenedOrBadIdFailsTheBuild) {
  VmIMAPIFolder gone = NewRootFolder("Gone", "IPF.Note");
  // The id is kept as text for the tree node, while DeleteFolder below needs it in binary. Both
  // are read before the folder goes away.
  std::string goneId = EntryIdOf(gone);
  VmIMAPIFolder root(StoreMapiEnvironment::Session().GetStore().OpenRootFolder());
  VmSBinary id;
  gone.GetProp(PR_ENTRYID, id);
  ASSERT_EQ(S_OK, root.p->DeleteFolder(id.cb, id.AsEntryID(), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES));

  // This id is well formed but its folder is deleted, so decoding works and opening fails. A find
  // result of 0 means the message starts with this text; more may follow it.
  EXPECT_EQ(0u, TreeError(goneId).find("Failed to build MAPI folders tree. Unable to open some folders."));
  // This text cannot be decoded as an entry id, so the build ends with a different message,
  // compared here in full.
  EXPECT_EQ("Failed to build MAPI folders tree. Stored Entry ID is invalid.", TreeError("not hex"));
}

TEST(FolderWalkers, SubfoldersAndContainerClasses) {
  VmIMAPIFolder parent = NewRootFolder("Parent", "IPF.Note");
  VmIMAPIFolder a = NewSubfolder(parent, "A", "IPF.Note");
  VmIMAPIFolder b = NewSubfolder(parent, "B", "IPF.Note");
  SetBool(b, PR_ATTR_HIDDEN, true);  // subfolder lists do not filter
  std::vector<VmIMAPIFolder> subs = EnumerateSubfolders(parent);
  // Both the count and the order are checked, and the size must hold before the list is indexed.
  // The hidden B is included, unlike in the folder tree.
  ASSERT_EQ(2u, subs.size());
  EXPECT_EQ(EntryIdOf(a), EntryIdOf(subs[0]));
  EXPECT_EQ(EntryIdOf(b), EntryIdOf(subs[1]));
  // An empty folder pointer gives an empty list rather than an error.
  EXPECT_TRUE(EnumerateSubfolders(VmIMAPIFolder()).empty());

  // The rows show the matching rules: a longer class such as "IPF.Contact.Special" counts as its
  // base class, letter case is ignored, and an unknown or empty class falls back to mail.
  const struct {
    const char* cls;
    int32_t kind;
  } classes[] = {{"IPF.Contact.Special", FolderKindContacts}, {"ipf.appointment", FolderKindCalendar},
                 {"IPF.StickyNote", FolderKindNotes},         {"IPF.Journal", FolderKindJournal},
                 {"IPM.Something", FolderKindMail},           {"", FolderKindMail}};
  for (const auto& c : classes) EXPECT_EQ(c.kind, ContainerClassToFolderKind(c.cls)) << c.cls;
}
