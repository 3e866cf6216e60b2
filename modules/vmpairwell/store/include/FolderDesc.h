// One folder of a mail store as the program records it, and a store's
// folder tree.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "CRefCountedVector.h"
#include "FolderKind.h"
#include "StoreArchive.h"
#include "TreeNode.h"
#include "VmMemoryArchive.h"

class CFolderDesc : public CRefCountedT<FreeThreadedModel> {
 public:
  // Version, entry id, name, has-subfolders, kind.
  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + 2 * StoreArchive::kStringItem +
                                           StoreArchive::kBoolItem + StoreArchive::kIntItem;

  CFolderDesc() = default;
  CFolderDesc(const std::string& entryId, const std::string& name, bool hasSubfolders, int32_t kind)
      : m_entryId(entryId), m_name(name), m_hasSubfolders(hasSubfolders), m_kind(kind) {}

  // The entry id is upper-case hexadecimal text; empty in a placeholder for
  // a folder that does not exist yet on its side.
  std::string GetEntryId() const { return m_entryId; }
  std::string GetName() const { return m_name; }
  bool GetHasSubfolders() const { return m_hasSubfolders; }
  int32_t GetKind() const { return m_kind; }
  void SetEntryId(const std::string& entryId) { m_entryId = entryId; }
  void SetName(const std::string& name) { m_name = name; }

  // A deep copy: nothing is shared with this descriptor.
  CRefCountPtr<CFolderDesc> Clone() const;

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

 private:
  std::string m_entryId;
  std::string m_name;
  bool m_hasSubfolders = false;
  int32_t m_kind = 0;
};

typedef CRefCountPtr<CFolderDesc> CFolderDescPtr;

// The folder tree of one store: the root carries an empty descriptor and
// stands for the store; the children of a node are its subfolders.
class CFolderDescTree : public CTreeNodeIT<CFolderDesc> {
 public:
  CFolderDescTree() = default;
  explicit CFolderDescTree(const CFolderDescPtr& value) : CTreeNodeIT<CFolderDesc>(value) {}
};

typedef CTreeNodeIT<CFolderDesc> CFolderDescNode;
typedef CRefCountPtr<CFolderDescNode> CFolderDescNodePtr;

// A flat list of descriptors, as a hierarchy walk gives them.
class CFolderDescVector : public CRefCountedVector<CFolderDesc> {
 public:
  using CRefCountedVector<CFolderDesc>::CRefCountedVector;
};
