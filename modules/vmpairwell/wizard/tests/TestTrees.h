// Folder trees written as lines, and pair trees rendered as one line, for
// the folder-view tests.
#pragma once

#include <string>
#include <vector>

#include "FolderAssocDescTree.h"
#include "FolderDesc.h"

namespace WizardTest {

// Each line is "[>...]id:name:kind" (kind in hex); each '>' is one level
// below the top. An id of "-" is empty.
CFolderDescNodePtr FolderTree(const std::vector<std::string>& lines);

// "name(localId|remoteId)" per pair, depth shown by '>' and pairs joined by
// ';'; an empty id shows as '-', a create-folder task on that side as '*'.
std::string Render(const CFolderAssocDescNodePtr& tree);

// The first pair (depth first) whose local name is the given one.
CFolderAssocDescNodePtr FindPair(const CFolderAssocDescNodePtr& tree, const std::string& localName);

// The sample store pair of the screenshots: both computers' trees merged.
CRefCountPtr<CFolderAssocDescTree> SampleMerge();

}  // namespace WizardTest
