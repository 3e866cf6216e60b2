/*
 * Decides which local folders of a pair tree can be offered a first-sync choice, and moves that
 * choice between the caller and the tree's sync-type vectors. CollectEligible filters the nodes
 * through Visit, while ChosenFolders returns the trimmed ids of the pairs now selected, the same
 * form in which Visit looks them up in chosenBefore. ReadRoot takes the choice from the root
 * alone, whereas Store writes one choice to the root and all its descendants. A null tree gives an
 * empty set or the defaults.
 */
#include "FirstSyncTypeChoice.h"

#include "WizardText.h"

namespace {
void Visit(const CFolderAssocDescNodePtr& node, IMessageStore& store, const std::string& key,
           const std::set<std::string>& chosenBefore, std::set<std::string>& eligible) {
  try {
    const CFolderAssocDesc& pair = node->GetValue();
    const std::string id = WizardText::Trim(pair.GetLocalFolder() ? pair.GetLocalFolder()->GetEntryId() : "");
    bool ok = !id.empty();
    if (ok) {
      // A folder without a cache passes this test; it is ruled out here when its cache already has
      // a partner under this key.
      if (CFolderCachePtr cache = store.GetFolderCache(id)) ok = !cache->HasSyncPartner(key);
    }
    ok = ok && pair.GetState() == AssocSelected;
    ok = ok && !pair.GetLocalCreateFolderTask() && !pair.GetRemoteCreateFolderTask();
    ok = ok && chosenBefore.count(id) == 0;
    if (ok) eligible.insert(id);
  } catch (...) {
    // This pair is not offered; the others still are.
  }
  // This stands outside the try block, so the children are visited even when their parent threw or
  // was ruled out.
  for (const CFolderAssocDescNodePtr& child : node->Children()) Visit(child, store, key, chosenBefore, eligible);
}

// Starts at the children, so the root's own pair is not reported; Visit, by contrast, tests the
// root as well.
void Chosen(const CFolderAssocDescNode& node, std::set<std::string>& ids) {
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    const CFolderAssocDesc& pair = child->GetValue();
    if (pair.GetState() == AssocSelected && pair.GetLocalFolder()) {
      std::string id = WizardText::Trim(pair.GetLocalFolder()->GetEntryId());
      if (!id.empty()) ids.insert(id);
    }
    Chosen(*child, ids);
  }
}

void StoreNode(const CFolderAssocDescNodePtr& node, int32_t choice, bool perPair) {
  for (const CFolderAssocDescNodePtr& child : node->Children()) StoreNode(child, choice, perPair);
  CFolderAssocDesc& pair = node->GetValue();
  if (!pair.GetSyncTypes()) pair.SetSyncTypes(CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()));
  pair.GetSyncTypes()->GetAt(FolderAssocViewSimple)->SetValue(choice);
  pair.GetSyncTypes()->SetActiveIndex(perPair ? FolderAssocViewAdvanced : FolderAssocViewSimple);
}
}  // namespace

std::set<std::string> CFirstSyncTypeChoice::CollectEligible(const CFolderAssocDescNodePtr& tree, IMessageStore& store,
                                                            const std::string& partnerKey,
                                                            const std::set<std::string>& chosenBefore) {
  std::set<std::string> eligible;
  if (tree) Visit(tree, store, partnerKey, chosenBefore, eligible);
  return eligible;
}

std::set<std::string> CFirstSyncTypeChoice::ChosenFolders(const CFolderAssocDescNodePtr& tree) {
  std::set<std::string> ids;
  if (tree) Chosen(*tree, ids);
  return ids;
}

void CFirstSyncTypeChoice::ReadRoot(const CFolderAssocDescNodePtr& tree, bool& perPair, int32_t& choice) {
  perPair = false;
  choice = FirstSyncKeepBoth;
  if (!tree) return;
  CFolderAssocDesc& root = tree->GetValue();
  // Reading can change the tree: a root without a vector is given a new one, which both reads
  // below depend on.
  if (!root.GetSyncTypes()) root.SetSyncTypes(CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()));
  perPair = root.GetSyncTypes()->GetActiveIndex() > 0;
  choice = root.GetSyncTypes()->GetAt(FolderAssocViewSimple)->GetValue();
}

void CFirstSyncTypeChoice::Store(const CFolderAssocDescNodePtr& tree, int32_t choice, bool perPair) {
  // A choice outside the range falls back to FirstSyncKeepBoth before it reaches the nodes.
  if (choice < FirstSyncKeepBoth || choice > FirstSyncKeepOther) choice = FirstSyncKeepBoth;
  if (tree) StoreNode(tree, choice, perPair);
}
