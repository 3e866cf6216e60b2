/*
 * Copies sync-type choices from a map keyed by local entry id onto the selected pairs of a tree,
 * children before parents. A pair without a local id or without a map entry keeps the value it
 * has.
 */
#include "FolderAssocAdvancedSyncTypeApplier.h"

#include "FolderAssocSyncTypeHelpers.h"

namespace UI {

void CFolderAssocAdvancedSyncTypeApplier::Walk(const CFolderAssocDescNodePtr& node) {
  if (!node) return;
  for (const CFolderAssocDescNodePtr& child : node->Children()) Walk(child);
  try {
    Visit(node);
  } catch (...) {
    // One pair that fails leaves the others to be applied.
  }
}

void CFolderAssocAdvancedSyncTypeApplier::Visit(const CFolderAssocDescNodePtr& node) {
  if (!m_choices || !node) return;
  const CFolderAssocDesc& value = node->GetValue();
  if (value.GetState() != AssocSelected) return;
  CFolderDescPtr local = value.GetLocalFolder();
  std::string id = local ? local->GetEntryId() : std::string();
  if (id.empty()) return;
  auto it = m_choices->find(id);
  if (it == m_choices->end()) return;
  int32_t choice = Helpers::GetFolderAssocSyncTypeValue(it->second);
  // A negative choice is stored as 0, so -1 in the map becomes 0 in the pair.
  Helpers::SetFolderAssocSyncTypeValue(node, choice < 0 ? 0 : choice);
}

}  // namespace UI
