// The entry ids of a store's default folders, each with its folder kind.
// Read once per session; a store that yields no ids gives an empty map.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmIMsgStore.h"

class CMapiDefaultFoldersEntryIds : public CRefCountedT<FreeThreadedModel>,
                                    public std::map<std::string, uint32_t> {
 public:
  // Collects what it can; never throws.
  explicit CMapiDefaultFoldersEntryIds(const VmIMsgStore& store);
  ~CMapiDefaultFoldersEntryIds() override = default;

  // Exact text: ids that differ in letter case are different ids.
  bool IsDefaultFolder(const std::string& entryId) const;
  // The kind entered for the id; 0 when the id is no default folder.
  uint32_t GetKind(const std::string& entryId) const;

 private:
  // A second entry for the same id is ignored.
  void Enter(const std::string& entryId, uint32_t kind);
};

typedef CRefCountPtr<CMapiDefaultFoldersEntryIds> CMapiDefaultFoldersEntryIdsPtr;
