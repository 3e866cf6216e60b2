// Writes the choices of the advanced folder grid into a pair tree.
#pragma once

#include <map>
#include <string>

#include "FolderAssocDescTree.h"

namespace UI {

// Local entry id (case-sensitive order) to the grid's private copy of that
// pair, whose advanced-view value is the choice.
typedef std::map<std::string, CFolderAssocDescNodePtr> CFolderAssocChoiceMap;

class CFolderAssocAdvancedSyncTypeApplier {
 public:
  explicit CFolderAssocAdvancedSyncTypeApplier(const CFolderAssocChoiceMap* choices) : m_choices(choices) {}
  virtual ~CFolderAssocAdvancedSyncTypeApplier() = default;

  // Visits every node, children before their parent.
  void Walk(const CFolderAssocDescNodePtr& node);
  // A selected pair whose local folder has a choice takes it over.
  void Visit(const CFolderAssocDescNodePtr& node);

 private:
  const CFolderAssocChoiceMap* m_choices;
};

}  // namespace UI
