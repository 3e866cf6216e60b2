/*
 * Turns short text lines into folder trees and pair trees back into text, so a test can state its
 * input and its expected result as plain strings. FolderTree reads its lines from top to bottom
 * and hangs each node under the latest node one level up, so a parent's line has to come before
 * its children's. SampleMerge feeds two such trees to the merge processor, and Render and FindPair
 * walk the resulting pairs depth first, parents before children.
 */
#include "TestTrees.h"

#include <sstream>
#include <stdexcept>

#include "FolderTreesMergeProcessor.h"

namespace WizardTest {

CFolderDescNodePtr FolderTree(const std::vector<std::string>& lines) {
  CFolderDescNodePtr root(new CFolderDescNode());
  // levels[d] is the parent for a line of depth d, with the root at 0. The pointers are raw
  // because the tree itself holds the nodes.
  std::vector<CFolderDescNode*> levels{root.Get()};
  for (const std::string& line : lines) {
    size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    std::string rest = line.substr(depth);
    // The first and the last colon are used, so a name may contain colons: "X1:a:b:10" gives id
    // "X1", name "a:b" and kind 0x10. With a single colon both searches hit the same place and the
    // line is refused.
    size_t a = rest.find(':'), b = rest.rfind(':');
    if (a == std::string::npos || a == b) throw std::invalid_argument("bad folder line: " + line);
    std::string id = rest.substr(0, a);
    if (id == "-") id.clear();
    std::string name = rest.substr(a + 1, b - a - 1);
    int32_t kind = static_cast<int32_t>(std::stoul(rest.substr(b + 1), nullptr, 16));
    // After "L01" levels holds two entries, so ">L02" (depth 1) passes, while ">>L02" (depth 2)
    // would need a third and throws.
    if (depth + 1 > levels.size()) throw std::invalid_argument("level skipped: " + line);
    // Closes deeper levels before adding: after ">L03" levels holds three entries, and "L04" at
    // depth 0 cuts it back to the root.
    levels.resize(depth + 1);
    CFolderDescNodePtr node(new CFolderDescNode(CFolderDescPtr(new CFolderDesc(id, name, false, kind))));
    levels.back()->AddChild(node);
    levels.push_back(node.Get());
  }
  return root;
}

namespace {
void RenderNode(const CFolderAssocDescNodePtr& node, int depth, std::vector<std::string>& out) {
  const CFolderAssocDesc& v = node->GetValue();
  std::string localId = v.GetLocalFolder()->GetEntryId();
  std::string remoteId = v.GetRemoteFolder()->GetEntryId();
  std::ostringstream s;
  s << std::string(depth, '>') << v.GetLocalFolder()->GetName() << "(" << (localId.empty() ? "-" : localId)
    << (v.GetLocalCreateFolderTask() ? "*" : "") << "|" << (remoteId.empty() ? "-" : remoteId)
    << (v.GetRemoteCreateFolderTask() ? "*" : "") << ")";
  out.push_back(s.str());
  for (const CFolderAssocDescNodePtr& child : node->Children()) RenderNode(child, depth + 1, out);
}
}  // namespace

std::string Render(const CFolderAssocDescNodePtr& tree) {
  std::vector<std::string> lines;
  for (const CFolderAssocDescNodePtr& child : tree->Children()) RenderNode(child, 0, lines);
  std::string text;
  for (const std::string& l : lines) text += (text.empty() ? "" : ";") + l;
  return text;
}

// The tree's own node is not compared. Each child is tested before its subtree, and the subtree
// before the next sibling; the result is null when no name matches.
CFolderAssocDescNodePtr FindPair(const CFolderAssocDescNodePtr& tree, const std::string& localName) {
  for (const CFolderAssocDescNodePtr& child : tree->Children()) {
    if (child->GetValue().GetLocalFolder()->GetName() == localName) return child;
    if (CFolderAssocDescNodePtr hit = FindPair(child, localName)) return hit;
  }
  return CFolderAssocDescNodePtr();
}

// The two sides differ on purpose: Inbox and Posteingang share only their kind, Projects and
// projects differ in case, and folders such as Suppliers and Invoices exist on one side only.
CRefCountPtr<CFolderAssocDescTree> SampleMerge() {
  CFolderDescNodePtr local = FolderTree({
      "L01:Inbox:10101",   ">L02:Customers:1", ">L03:Suppliers:1", "L04:Sent Items:10401",
      "L05:Calendar:10010", ">L06:Team:10",    "L07:Contacts:10008", "L08:Tasks:10002",
      "L09:Deleted Items:10801", "L10:Projects:1", ">L11:Harbour:1", ">L12:Old:1", "L13:Notes:10020",
  });
  CFolderDescNodePtr remote = FolderTree({
      "R01:Posteingang:10101", ">R02:Customers:1", ">R03:Invoices:1", "R04:Sent Items:10401",
      "R05:Calendar:10010",    ">R06:Team:10",     ">R07:Holidays:10", "R08:Contacts:10008",
      "R09:Tasks:10002",       "R10:projects:1",   ">R11:Harbour:1",  "R12:Journal:10004", "R13:Recipes:1",
  });
  return CFolderTreesMergeProcessor().Merge(local, remote);
}

}  // namespace WizardTest
