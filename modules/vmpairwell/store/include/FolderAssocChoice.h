// The user's choice of folder pairs against the tree the partner holds.
//
// The computers exchange their trees of pairs at every synchronisation and
// the answering one used to take the initiator's tree as it came. A choice
// the user made here that the partner has not seen yet must survive that:
// it is laid over the partner's tree, which keeps everything else the
// partner found (folder tasks, new subfolders, its folders' entry ids).
// Both trees are in this computer's orientation.
#pragma once

#include "FolderAssocDescTree.h"

namespace FolderAssocChoice {

// True when both trees are of one view and select the same pairs with the
// same "include subfolders". Pairs are the same by id or by this
// computer's folder.
bool SameChoice(const CFolderAssocDescTree& a, const CFolderAssocDescTree& b);

// A new tree: the received one with the choice's selection, "include
// subfolders" and first-sync types on every pair the two share; pairs the
// choice does not hold are no longer selected (and go, when nothing below
// them is in the choice); pairs only the choice holds are added. A tree of
// another view than the choice's gives way to a copy of the choice.
CFolderAssocDescTreePtr LayOver(const CFolderAssocDescTreePtr& received, const CFolderAssocDescTreePtr& choice);

}  // namespace FolderAssocChoice
