/*
 * Builds a tree of folder descriptors from a MAPI store, depth first. Each call opens the folder
 * its node names, reads the direct subfolders through a hierarchy table and adds one child node
 * for each before going down into it. Every child gets a builder of its own, so the result lives
 * only in the node tree the caller passed in. A failure at any level throws and ends the whole
 * build.
 */
#include "MapiFoldersTreeBuilder.h"

#include "FolderWalkers.h"
#include "winsys.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"

#define VM_TREE_SOURCE "MapiFoldersTreeBuilder", "CMapiFoldersTreeBuilder::Proceed", __LINE__

CMapiFoldersTreeBuilder::CMapiFoldersTreeBuilder(const VmIMsgStore& store, const CFolderDescNodePtr& node,
                                                 const CMapiDefaultFoldersEntryIdsPtr& defaultFolders)
    : m_store(store), m_node(node), m_defaultFolders(defaultFolders) {}

void CMapiFoldersTreeBuilder::Proceed() { Proceed(0); }

void CMapiFoldersTreeBuilder::Proceed(int depth) {
  if (!m_node) return;
  std::string entryId = m_node->GetValue()->GetEntryId();
  VmIMAPIFolder folder;
  // An empty entry id stands for the store's root folder.
  if (!entryId.empty()) {
    VmSBinary id(entryId.c_str());
    if (!id.IsValid())
      throw Error::VmExceptionText(
          Platform::LoadResString(282),
          VM_TREE_SOURCE);
    HRESULT hr = m_store.OpenEntry(id, folder, MAPI_BEST_ACCESS);
    if (FAILED(hr) || folder.IsEmpty())
      throw Error::VmExceptionMAPI(
          FAILED(hr) ? hr : MAPI_E_NOT_FOUND,
          Platform::LoadResString(283),
          VM_TREE_SOURCE);
  } else {
    folder = m_store.OpenRootFolder().p;
    if (folder.IsEmpty())
      throw Error::VmExceptionText(
          Platform::LoadResString(281),
          VM_TREE_SOURCE);
  }

  CComPtr<IMAPITable> table;
  HRESULT hr = folder.p->GetHierarchyTable(0, &table);
  if (FAILED(hr) || !table)
    throw Error::VmExceptionMAPI(
        FAILED(hr) ? hr : E_FAIL,
        Platform::LoadResString(284),
        VM_TREE_SOURCE);
  CFolderHierarchyWalker walker(table, m_defaultFolders);
  walker.Proceed();
  // The root is depth 0. With a limit of 3, a folder at depth 3 is accepted while it has no
  // subfolders and throws as soon as it has one.
  if (!walker.GetFolders().empty() && depth >= kMaxDepth)
    throw Error::VmExceptionText("Failed to build MAPI folders tree. The folder hierarchy is too deep.",
                                 VM_TREE_SOURCE);

  for (const CFolderDescPtr& desc : walker.GetFolders()) {
    CFolderDescNodePtr child(new CFolderDescNode(desc));
    m_node->AddChild(child);
    CMapiFoldersTreeBuilder(m_store, child, m_defaultFolders).Proceed(depth + 1);
  }
}
