// The first-sync choice of a pair tree as data: which pairs may still get a
// choice, and writing the choice of the option buttons into every pair.
#pragma once

#include <set>
#include <string>

#include "FolderAssocDescTree.h"
#include "MessageStore.h"

class CFirstSyncTypeChoice {
 public:
  // The local entry ids (trimmed) of the pairs that may still get a choice:
  // selected, existing on both computers, and not yet synchronised within
  // the partnership named by the key. Looking does not change the caches.
  // Pairs whose folder here was chosen already before the edit (see
  // ChosenFolders) are not asked about again: taking a pair out, or keeping
  // one whose first synchronisation is still to come, asks nothing.
  static std::set<std::string> CollectEligible(const CFolderAssocDescNodePtr& tree, IMessageStore& store,
                                               const std::string& partnerKey,
                                               const std::set<std::string>& chosenBefore = {});
  // The local entry ids (trimmed) of the selected pairs of a tree.
  static std::set<std::string> ChosenFolders(const CFolderAssocDescNodePtr& tree);
  // The root pair's per-pair view flag and its option-button choice.
  static void ReadRoot(const CFolderAssocDescNodePtr& tree, bool& perPair, int32_t& choice);
  // Every pair, children before their parent: entry 0 = choice, active index
  // = the view in force. Out-of-range choices count as "Both PCs".
  static void Store(const CFolderAssocDescNodePtr& tree, int32_t choice, bool perPair);
};
