/*
 * Checks how pending folder changes are found and carried out, using a fake message store and
 * small trees of paired folders. The validator compares a tree with the store's folders and
 * records on the pairs, as remote tasks, what the partner has to do. The executor works the other
 * way round: it takes the local tasks already on the pairs and applies them to the store. It
 * changes the caller's nodes in place, so those tests read results from the nodes they built,
 * while the validator's result has to be fetched with GetTree after OnProcessNode has walked the
 * tree.
 */
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "FolderAssocDescTreeExecutor.h"
#include "FolderAssocDescTreeValidator.h"
#include "FolderKind.h"

namespace {

// Builds a pair whose two sides share name and kind. The remote id is "R" plus the local one, so
// "A1" pairs with "RA1". An empty local id means the local folder is still to be made, yet the
// remote id is then "R" and not empty.
CFolderAssocDescNodePtr Node(const std::string& localId, const std::string& localName, int state,
                             bool includeSubfolders = false, int kind = 1) {
  CFolderAssocDesc assoc(VmGuid(), CFolderDescPtr(new CFolderDesc(localId, localName, false, kind)),
                         CFolderDescPtr(new CFolderDesc("R" + localId, localName, false, kind)),
                         CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), includeSubfolders);
  assoc.SetState(state);
  return CFolderAssocDescNodePtr(new CFolderAssocDescNode(assoc));
}

// The root pair gets blank folder descriptors on both sides, so its own local entry id plays no
// part in what a test sets up. Modes 0 and 1 are the ones a validator exists for. The default
// state lets the walk go below the root in mode 1, which an unselected root prevents.
CFolderAssocDescTreePtr Root(int mode, int state = AssocPartlySelected) {
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  tree->SetWorkingMode(mode);
  tree->GetValue().SetLocalFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetRemoteFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetState(state);
  return tree;
}

Tasks::ITaskPtr Create() { return Tasks::ITaskPtr(new Tasks::CTaskCreateFolder()); }
Tasks::ITaskPtr Delete() { return Tasks::ITaskPtr(new Tasks::CTaskDeleteFolder()); }

// Folds "no task" into 0, so one comparison covers both the absence of a task and its type.
int RemoteTaskType(const CFolderAssocDescNodePtr& node) {
  Tasks::ITaskPtr task = node->GetValue().GetRemoteTask();
  return task ? task->GetType() : 0;
}

}  // namespace

TEST(FolderTaskExecutor, CreatesNestedFoldersInOnePassAndLeavesUnreachableTasks) {
  CFakeStorePtr store(new CFakeStore());
  CFolderAssocDescTreePtr tree = Root(0);
  CFolderAssocDescNodePtr a = Node("", "Projects", AssocSelected);
  CFolderAssocDescNodePtr b = Node("", "Alpha", AssocSelected);
  CFolderAssocDescNodePtr skipped = Node("", "Skipped", AssocNotSelected);
  // The store has no folder with the id "GONE", so the executor finds no parent in which to create
  // the child.
  CFolderAssocDescNodePtr orphanParent = Node("GONE", "Gone", AssocPartlySelected);
  CFolderAssocDescNodePtr orphan = Node("", "Orphan", AssocSelected);
  a->GetValue().SetLocalTask(Create());
  b->GetValue().SetLocalTask(Create());
  skipped->GetValue().SetLocalTask(Create());
  orphan->GetValue().SetLocalTask(Create());
  // The child's folder needs the entry id of a parent that does not exist yet. One pass is enough
  // only if the parent is created first and its new id is stored before the child is visited.
  a->AddChild(b);
  orphanParent->AddChild(orphan);
  tree->AddChild(a);
  tree->AddChild(skipped);
  tree->AddChild(orphanParent);

  // The executor is a temporary that is gone after this statement. What it did remains in the
  // store and in the nodes, which the tree shares with the variables above.
  CFolderAssocDescTreeExecutor("Work", IMessageStorePtr(store.Get()), tree).Execute();

  CFakeFolderPtr projects = store->FolderNamed("Projects");
  ASSERT_TRUE(projects);
  EXPECT_EQ("", projects->m_parent);
  // The id given by the store is written back to the pair. Without it the pair would still count
  // as pending and the nested folder would have no parent id.
  EXPECT_EQ(projects->m_id, a->GetValue().GetLocalFolder()->GetEntryId());
  CFakeFolderPtr alpha = store->FolderNamed("Alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(projects->m_id, alpha->m_parent);
  EXPECT_FALSE(a->GetValue().GetLocalTask());
  // Not selected: untouched. No parent folder: the task waits.
  EXPECT_TRUE(skipped->GetValue().GetLocalTask());
  EXPECT_FALSE(store->FolderNamed("Skipped"));
  EXPECT_TRUE(orphan->GetValue().GetLocalTask());
  // The id stays empty along with the task, so the pair is still recognisable as not yet created.
  EXPECT_EQ("", orphan->GetValue().GetLocalFolder()->GetEntryId());
}

// Deleted pairs stand between kept ones, so a walk that lost its place when a child is removed
// would skip a neighbour. Five children go in, two are removed, and three must remain in their old
// order.
TEST(FolderTaskExecutor, RenamesAndDeletes) {
  CFakeStorePtr store(new CFakeStore());
  CFakeFolderPtr keep1 = store->AddFolder("Keep1");
  CFakeFolderPtr del1 = store->AddFolder("Del1");
  CFakeFolderPtr keep2 = store->AddFolder("Keep2");
  CFakeFolderPtr del2 = store->AddFolder("Del2");
  CFakeFolderPtr below = store->AddFolder("Below", del2->m_id);
  CFolderAssocDescTreePtr tree = Root(1);
  CFolderAssocDescNodePtr nKeep1 = Node(keep1->m_id, "Keep1", AssocSelected);
  CFolderAssocDescNodePtr nDel1 = Node(del1->m_id, "Del1", AssocSelected);
  CFolderAssocDescNodePtr nKeep2 = Node(keep2->m_id, "Keep2", AssocSelected);
  CFolderAssocDescNodePtr nDel2 = Node(del2->m_id, "Del2", AssocSelected);
  CFolderAssocDescNodePtr nBelow = Node(below->m_id, "Below", AssocSelected);
  // No folder has this id, so the rename cannot be done. Such a task is given up, unlike a
  // creation without a parent or a failed delete, which both keep theirs.
  CFolderAssocDescNodePtr nGone = Node("MISSING", "Old name", AssocSelected);
  nKeep1->GetValue().SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskRenameFolder("Kept")));
  nGone->GetValue().SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskRenameFolder("New name")));
  nDel1->GetValue().SetLocalTask(Delete());
  nDel2->GetValue().SetLocalTask(Delete());
  nBelow->GetValue().SetLocalTask(Delete());
  nDel2->AddChild(nBelow);
  for (auto& n : {nKeep1, nDel1, nKeep2, nDel2, nGone}) tree->AddChild(n);

  CFolderAssocDescTreeExecutor("Work", IMessageStorePtr(store.Get()), tree).Execute();

  EXPECT_EQ("Kept", keep1->m_name);
  // A rename has to reach the pair's descriptor as well as the store, or the next validation would
  // see two different names.
  EXPECT_EQ("Kept", nKeep1->GetValue().GetLocalFolder()->GetName());
  EXPECT_FALSE(nGone->GetValue().GetLocalTask());  // dropped, name kept
  EXPECT_EQ("Old name", nGone->GetValue().GetLocalFolder()->GetName());
  // Stops the test here on a wrong count, since the lines below index the children directly.
  ASSERT_EQ(3u, tree->GetChildCount());
  EXPECT_EQ(nKeep1.Get(), tree->Children()[0].Get());
  EXPECT_EQ(nKeep2.Get(), tree->Children()[1].Get());
  EXPECT_EQ(nGone.Get(), tree->Children()[2].Get());
  // The subtree went with its parent; its own task never ran.
  EXPECT_EQ((std::vector<std::string>{del1->m_id, del2->m_id}), store->m_deletedFolders);
}

TEST(TreeValidator, SimpleModeFindsRenamesVanishedAndNewFolders) {
  CFakeStorePtr store(new CFakeStore());
  CFakeFolderPtr same = store->AddFolder("  inbox copy ");
  CFakeFolderPtr renamed = store->AddFolder("Projects 2024");
  CFakeFolderPtr def = store->AddFolder("Calendar (new)", "", 0x10);
  CFakeFolderPtr parent = store->AddFolder("Parent");
  CFakeFolderPtr newB = store->AddFolder("NewB", parent->m_id);
  CFakeFolderPtr newA = store->AddFolder("NewA", parent->m_id);
  CFolderAssocDescTreePtr tree = Root(0);
  CFolderAssocDescNodePtr nSame = Node(same->m_id, "Inbox Copy", AssocSelected);
  CFolderAssocDescNodePtr nRenamed = Node(renamed->m_id, "Projects", AssocSelected);
  // The default flag is set on the pair's descriptors, while the store's folder was added with
  // 0x10 alone. The names differ as they do for the renamed folder, so the flag is what holds back
  // the rename.
  CFolderAssocDescNodePtr nDefault = Node(def->m_id, "Calendar", AssocSelected, false, 0x10 | FolderKindDefault);
  CFolderAssocDescNodePtr nParent = Node(parent->m_id, "Parent", AssocSelected, true);
  CFolderAssocDescNodePtr nVanishedIncl = Node("VANISHED1", "V1", AssocSelected, true);
  CFolderAssocDescNodePtr nVanishedExcl = Node("VANISHED2", "V2", AssocSelected, false);
  nParent->AddChild(nVanishedIncl);
  nParent->AddChild(nVanishedExcl);
  for (auto& n : {nSame, nRenamed, nDefault, nParent}) tree->AddChild(n);
  // The cache starts with one item and is filed under the id of a vanished folder. The count of 0
  // checked later therefore shows that validation emptied it.
  CFolderCachePtr cache(new CFolderCache(VmFsPath(TempHomeEnvironment::Home() + "/v1.cache")));
  cache->Add(CItemDescPtr(new CItemDesc("x", VmGuid(), "E1", 1, 1, 0, true, new CItemActivitiesList())));
  store->m_caches["VANISHED1"] = cache;

  CFolderAssocDescTreeValidatorPtr validator = CreateTreeValidator("Work", IMessageStorePtr(store.Get()), tree);
  ASSERT_TRUE(validator);
  // The tree is itself the root node, so passing it here starts the walk. The tasks land on the
  // validator's own tree, not on the one handed to CreateTreeValidator.
  validator->OnProcessNode(*validator->GetTree());
  CFolderAssocDescTreePtr out = validator->GetTree();

  EXPECT_EQ(4u, tree->GetChildCount());  // the caller's tree is untouched
  EXPECT_FALSE(tree->Children()[1]->GetValue().GetRemoteTask());
  const auto& top = out->Children();
  EXPECT_EQ(0, RemoteTaskType(top[0]));  // case and blanks only
  // Must hold before the next check, because the cast there gives null for any other task type and
  // is dereferenced at once.
  ASSERT_EQ(Tasks::TaskRenameFolder, RemoteTaskType(top[1]));
  EXPECT_EQ("Projects 2024",
            dynamic_cast<Tasks::CTaskRenameFolder*>(top[1]->GetValue().GetRemoteTask().Get())->GetNewName());
  // The local descriptor takes the new name straight away, while the partner learns of it through
  // the remote task.
  EXPECT_EQ("Projects 2024", top[1]->GetValue().GetLocalFolder()->GetName());
  EXPECT_EQ(0, RemoteTaskType(top[2]));  // default folders keep their names
  const auto& below = top[3]->Children();
  // Two vanished pairs keep their places at the front, and the two unpaired folders of the store
  // are appended behind them.
  ASSERT_EQ(4u, below.size());
  EXPECT_EQ(Tasks::TaskDeleteFolder, RemoteTaskType(below[0]));
  EXPECT_EQ(0u, cache->GetCount());
  EXPECT_EQ(Tasks::TaskDeleteFolder, RemoteTaskType(below[1]));  // chosen without "+": goes all the same
  // New subfolders, in the byte order of their entry ids, to be created.
  std::string first = std::min(newA->m_id, newB->m_id), second = std::max(newA->m_id, newB->m_id);
  EXPECT_EQ(first, below[2]->GetValue().GetLocalFolder()->GetEntryId());
  EXPECT_EQ(second, below[3]->GetValue().GetLocalFolder()->GetEntryId());
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(Tasks::TaskCreateFolder, RemoteTaskType(below[i]));
    // A folder found this way enters the tree unselected, although its parent is selected, but
    // with subfolders included.
    EXPECT_EQ(AssocNotSelected, below[i]->GetValue().GetState());
    EXPECT_TRUE(below[i]->GetValue().GetIncludeSubfolders());
  }
}

// A paired subfolder deleted here is deleted on the partner whatever the
// "+" of its own pair and of its parent's; only an including parent takes
// new subfolders, and an unselected pair below a parent without "+" stays.
TEST(TreeValidator, SimpleModeDeletesAVanishedPairedSubfolderWithAndWithoutPlus) {
  // The parent pair is selected in every row, and an expected value of 0 means no task. The last
  // two rows share an unselected child and differ in the two plus flags: without them the pair is
  // left alone, with them it is deleted.
  struct Case {
    bool parentPlus, childPlus;
    int childState;
    int expected;
  } cases[] = {
      {true, true, AssocSelected, Tasks::TaskDeleteFolder},    {true, false, AssocSelected, Tasks::TaskDeleteFolder},
      {false, true, AssocSelected, Tasks::TaskDeleteFolder},   {false, false, AssocSelected, Tasks::TaskDeleteFolder},
      {false, false, AssocNotSelected, 0},                     {true, true, AssocNotSelected, Tasks::TaskDeleteFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parent+ " << c.parentPlus << " child+ " << c.childPlus << " state "
                                      << c.childState);
    CFakeStorePtr store(new CFakeStore());
    CFakeFolderPtr parent = store->AddFolder("Inbox");
    // This folder has no pair in the tree, so it shows whether the parent takes new subfolders.
    store->AddFolder("Brand new", parent->m_id);
    CFolderAssocDescTreePtr tree = Root(0);
    CFolderAssocDescNodePtr nParent = Node(parent->m_id, "Inbox", AssocSelected, c.parentPlus);
    nParent->AddChild(Node("GONE", "Projects", c.childState, c.childPlus));
    tree->AddChild(nParent);
    CFolderAssocDescTreeValidatorPtr v = CreateTreeValidator("Work", IMessageStorePtr(store.Get()), tree);
    v->OnProcessNode(*v->GetTree());
    const auto& below = v->GetTree()->Children()[0]->Children();
    // The vanished pair stays in the tree with its task, which gives 1. An including parent adds a
    // node for the unpaired folder, which gives 2. The old pair remains at index 0 in both cases.
    ASSERT_EQ(c.parentPlus ? 2u : 1u, below.size());
    EXPECT_EQ(c.expected, RemoteTaskType(below[0]));
  }
}

TEST(TreeValidator, AdvancedModeSkipsUnselectedRootAndDeletesSelectedVanished) {
  CFakeStorePtr store(new CFakeStore());
  // The store is empty, so the selected child below is missing from it. The unselected root alone
  // keeps the child from getting a delete task.
  CFolderAssocDescTreePtr unselected = Root(1, AssocNotSelected);
  unselected->AddChild(Node("VANISHED", "V", AssocSelected));
  CFolderAssocDescTreeValidatorPtr v1 = CreateTreeValidator("Work", IMessageStorePtr(store.Get()), unselected);
  v1->OnProcessNode(*v1->GetTree());
  EXPECT_EQ(0, RemoteTaskType(v1->GetTree()->Children()[0]));

  CFolderAssocDescTreePtr tree = Root(1);
  // In this mode the pair's own state decides: the selected one is deleted without a plus, and the
  // unselected one stays despite having it.
  tree->AddChild(Node("VANISHED", "V", AssocSelected, false));
  tree->AddChild(Node("VANISHED2", "W", AssocNotSelected, true));
  CFolderAssocDescTreeValidatorPtr v2 = CreateTreeValidator("Work", IMessageStorePtr(store.Get()), tree);
  v2->OnProcessNode(*v2->GetTree());
  EXPECT_EQ(1, v2->GetTree()->GetWorkingMode());
  EXPECT_EQ(Tasks::TaskDeleteFolder, RemoteTaskType(v2->GetTree()->Children()[0]));
  EXPECT_EQ(0, RemoteTaskType(v2->GetTree()->Children()[1]));

  // Mode 2 has no validator and the factory returns null, so a caller has to test the result
  // before using it.
  CFolderAssocDescTreePtr bad = Root(2);
  EXPECT_FALSE(CreateTreeValidator("Work", IMessageStorePtr(store.Get()), bad));
}

// A folder that could not be deleted keeps its task for the next run; a
// pair whose folder is still to be made is never taken for the top folder,
// neither by the executor nor by the validator.
TEST(FolderTaskExecutor, FailedDeletesStayAndPendingFoldersAreNoTopFolder) {
  CFakeStorePtr store(new CFakeStore());
  CFakeFolderPtr doomed = store->AddFolder("Doomed");
  CFolderAssocDescTreePtr tree = Root(1);
  CFolderAssocDescNodePtr nDoomed = Node(doomed->m_id, "Doomed", AssocSelected);
  CFolderAssocDescNodePtr nPending = Node("", "Pending", AssocSelected);
  nDoomed->GetValue().SetLocalTask(Delete());
  // If the empty id were looked up as the top folder, this rename would turn "Top" into
  // "Hijacked".
  nPending->GetValue().SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskRenameFolder("Hijacked")));
  tree->AddChild(nDoomed);
  tree->AddChild(nPending);

  store->m_failFolderDeletes = true;
  // A refused delete must not escape as an exception or remove the node, since the same tree is
  // run again below.
  CFolderAssocDescTreeExecutor("Work", IMessageStorePtr(store.Get()), tree).Execute();
  ASSERT_EQ(2u, tree->GetChildCount());
  EXPECT_TRUE(nDoomed->GetValue().GetLocalDeleteFolderTask());
  EXPECT_EQ("Top", store->Root()->m_name);
  store->m_failFolderDeletes = false;
  CFolderAssocDescTreeExecutor("Work", IMessageStorePtr(store.Get()), tree).Execute();
  // The remaining child is the pending pair. The deleted folder is listed once, so the refused
  // attempt left no entry.
  EXPECT_EQ(1u, tree->GetChildCount());
  EXPECT_EQ((std::vector<std::string>{doomed->m_id}), store->m_deletedFolders);
}

TEST(TreeValidator, PendingFoldersAreNeitherMissingNorTheTopFolder) {
  for (int mode : {0, 1}) {
    CFakeStorePtr store(new CFakeStore());
    // The top folder's name differs from those of the pending pairs, so mistaking an empty id for
    // it would show up as a rename task and a changed local name.
    store->Root()->m_name = "Personal Folders";
    CFakeFolderPtr parent = store->AddFolder("Parent");
    CFolderAssocDescTreePtr tree = Root(mode);
    CFolderAssocDescNodePtr nParent = Node(parent->m_id, "Parent", AssocSelected, true);
    CFolderAssocDescNodePtr nPendingChild = Node("", "Made later", AssocSelected, true);
    CFolderAssocDescNodePtr nPendingTop = Node("", "Also later", AssocSelected, true);
    // A pending pair below another pending one has no existing parent to be looked up in, and it
    // must still not be reported as deleted.
    nPendingTop->AddChild(Node("", "Below it", AssocSelected, true));
    nParent->AddChild(nPendingChild);
    tree->AddChild(nParent);
    tree->AddChild(nPendingTop);
    CFolderAssocDescTreeValidatorPtr validator = CreateTreeValidator("Work", IMessageStorePtr(store.Get()), tree);
    validator->OnProcessNode(*validator->GetTree());
    CFolderAssocDescTreePtr out = validator->GetTree();
    // The parent exists and has no subfolders in the store. A child with an id would count as
    // vanished here, but an empty id means not made yet, so no delete goes to the partner.
    EXPECT_EQ(0, RemoteTaskType(out->Children()[0]->Children()[0])) << mode;
    EXPECT_EQ(0, RemoteTaskType(out->Children()[1])) << mode;  // no rename after the top folder
    EXPECT_EQ("Also later", out->Children()[1]->GetValue().GetLocalFolder()->GetName());
    EXPECT_EQ(0, RemoteTaskType(out->Children()[1]->Children()[0])) << mode;
  }
}
