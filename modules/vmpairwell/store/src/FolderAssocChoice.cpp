/*
 * Compares two trees of folder pairs and merges a local choice into a received tree. Both tasks
 * match pairs through CPairIndex, by pair id first and then by the local folder's entry id, so a
 * folder is still recognised when its pair has another id. LayOver works on a clone in a fixed
 * order: it overlays the choice on existing pairs, adds the pairs only the choice holds, and then
 * recolours the parents.
 */
#include "FolderAssocChoice.h"

#include <map>
#include <string>
#include <vector>

namespace {

// Finds the pair of one tree that stands for a pair of another.
class CPairIndex {
 public:
  void Add(CFolderAssocDescNode* node) {
    const CFolderAssocDesc& pair = node->GetValue();
    // emplace keeps the first node for a key, so a later pair with the same id or folder does not
    // replace it.
    m_byId.emplace(pair.GetId().ToString(), node);
    if (pair.GetLocalFolder() && !pair.GetLocalFolder()->GetEntryId().empty())
      m_byFolder.emplace(pair.GetLocalFolder()->GetEntryId(), node);
  }
  // The root itself is not indexed; only the pairs below it can be found.
  void AddBelow(CFolderAssocDescNode& root) {
    for (const CFolderAssocDescNodePtr& child : root.Children()) {
      Add(child.Get());
      AddBelow(*child);
    }
  }
  CFolderAssocDescNode* Find(const CFolderAssocDesc& pair) const {
    auto id = m_byId.find(pair.GetId().ToString());
    if (id != m_byId.end()) return id->second;
    if (pair.GetLocalFolder() && !pair.GetLocalFolder()->GetEntryId().empty()) {
      auto folder = m_byFolder.find(pair.GetLocalFolder()->GetEntryId());
      if (folder != m_byFolder.end()) return folder->second;
    }
    return nullptr;
  }

 private:
  // Plain pointers into the indexed tree, which must outlive the index and keep its nodes.
  std::map<std::string, CFolderAssocDescNode*> m_byId;
  std::map<std::string, CFolderAssocDescNode*> m_byFolder;
};

void Selected(const CFolderAssocDescNode& node, std::vector<const CFolderAssocDescNode*>& out) {
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    if (child->GetValue().GetState() == AssocSelected) out.push_back(child.Get());
    Selected(*child, out);
  }
}

// Every selected pair of one tree is selected in the other, with the same flag.
bool Covers(const CFolderAssocDescTree& from, const CFolderAssocDescTree& in) {
  CPairIndex index;
  index.AddBelow(const_cast<CFolderAssocDescTree&>(in));
  std::vector<const CFolderAssocDescNode*> selected;
  Selected(from, selected);
  for (const CFolderAssocDescNode* node : selected) {
    const CFolderAssocDescNode* match = index.Find(node->GetValue());
    if (!match || match->GetValue().GetState() != AssocSelected ||
        match->GetValue().GetIncludeSubfolders() != node->GetValue().GetIncludeSubfolders())
      return false;
  }
  return true;
}

// Cloned so that two trees never share one vector; null becomes an empty vector.
CFolderAssocSyncTypeVectorPtr CloneTypes(const CFolderAssocSyncTypeVectorPtr& types) {
  return types ? types->Clone() : CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector());
}

bool AnyInChoice(const CFolderAssocDescNode& node, const CPairIndex& choice) {
  for (const CFolderAssocDescNodePtr& child : node.Children())
    if (choice.Find(child->GetValue()) || AnyInChoice(*child, choice)) return true;
  return false;
}

// A pair found in the choice takes its state, flag and sync types. One that is missing there but
// selected or partly selected is dropped with its subtree, unless a descendant is in the choice;
// then it stays, deselected, as the way to that descendant. With A and B selected, C below B, and
// only C in the choice, A goes, B stays deselected and C takes the chosen values. Unselected pairs
// stay.
void Overlay(CFolderAssocDescNode& node, const CPairIndex& choice) {
  CFolderAssocDescNode::NodeVector kept;
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    CFolderAssocDesc& pair = child->GetValue();
    if (const CFolderAssocDescNode* chosen = choice.Find(pair)) {
      pair.SetState(chosen->GetValue().GetState());
      pair.SetIncludeSubfolders(chosen->GetValue().GetIncludeSubfolders());
      pair.SetSyncTypes(CloneTypes(chosen->GetValue().GetSyncTypes()));
    } else if (pair.GetState() != AssocNotSelected) {
      // Taken out of the choice here.
      if (!AnyInChoice(*child, choice)) continue;
      pair.SetState(AssocNotSelected);
    }
    Overlay(*child, choice);
    kept.push_back(child);
  }
  // The children are replaced only after the loop, which iterates over them; the references in
  // kept hold the nodes meanwhile.
  node.RemoveChildren();
  for (CFolderAssocDescNodePtr& child : kept) node.AddChild(child);
}

// Pairs only the choice holds, parents before children.
void AddMissing(const CFolderAssocDescNode& chosenParent, CFolderAssocDescNode& resultParent, CPairIndex& result) {
  for (const CFolderAssocDescNodePtr& chosen : chosenParent.Children()) {
    // A pair already present keeps its place in the result, and missing children are added there
    // even if the choice has it under another parent.
    CFolderAssocDescNode* there = result.Find(chosen->GetValue());
    if (!there) {
      CFolderAssocDescNodePtr copy(new CFolderAssocDescNode(chosen->GetValue()));
      resultParent.AddChild(copy);
      // Indexed at once, so a later pair of the choice with the same id or folder finds this copy
      // instead of adding a second one.
      result.Add(copy.Get());
      there = copy.Get();
    }
    AddMissing(*chosen, *there, result);
  }
}

}  // namespace

namespace FolderAssocChoice {

bool SameChoice(const CFolderAssocDescTree& a, const CFolderAssocDescTree& b) {
  // Both directions are needed: if a selects X and b selects X and Y, Covers(a, b) holds but
  // Covers(b, a) does not. Sync types and partly selected parents do not count.
  return a.GetWorkingMode() == b.GetWorkingMode() && Covers(a, b) && Covers(b, a);
}

CFolderAssocDescTreePtr LayOver(const CFolderAssocDescTreePtr& received, const CFolderAssocDescTreePtr& choice) {
  if (!choice) return received;
  // Trees of different working modes are not merged: the choice alone is used.
  if (!received || received->GetWorkingMode() != choice->GetWorkingMode()) {
    CFolderAssocDescTreePtr copy = choice->Clone();
    copy->SetWorkingMode(choice->GetWorkingMode());
    return copy;
  }
  CFolderAssocDescTreePtr result = received->Clone();
  result->SetWorkingMode(received->GetWorkingMode());
  result->GetValue().SetSyncTypes(CloneTypes(choice->GetValue().GetSyncTypes()));
  CPairIndex chosen;
  chosen.AddBelow(*choice);
  Overlay(*result, chosen);
  // Built after Overlay, because it must point into the result and leave out the pairs dropped
  // there.
  CPairIndex present;
  present.AddBelow(*result);
  AddMissing(*choice, *result, present);
  CFolderAssocDescTreeColorizer(CFolderAssocDescNodePtr(result.Get())).Colorize();
  return result;
}

}  // namespace FolderAssocChoice
