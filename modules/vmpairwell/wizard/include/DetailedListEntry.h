// One row of the detailed folder list: a selected pair's local folder.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "wintypes.h"

class CDetailedListEntry : public CRefCountedT<FreeThreadedModel> {
 public:
  CDetailedListEntry(const std::string& entryId, const std::string& folderText, DWORD kindFlags)
      : m_entryId(entryId), m_folderText(folderText), m_kindFlags(kindFlags) {}

  const std::string& GetEntryId() const { return m_entryId; }
  const std::string& GetFolderText() const { return m_folderText; }
  DWORD GetKindFlags() const { return m_kindFlags; }
  // The row's place in the list; -1 until the list is filled.
  int GetListIndex() const { return m_listIndex; }
  void SetListIndex(int index) { m_listIndex = index; }

 private:
  std::string m_entryId;
  std::string m_folderText;
  DWORD m_kindFlags;
  int m_listIndex = -1;
};

typedef CRefCountPtr<CDetailedListEntry> CDetailedListEntryPtr;
