// The walkers that read Outlook folders through MAPI tables: the visible
// subfolders of a folder, the entry ids of its items, the update of its item
// cache, and the deletion of every item; and the open subfolders of a
// folder. Every walk reads the whole table, 200 rows at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CMAPITableWalker.h"
#include "FolderCache.h"
#include "FolderDesc.h"
#include "MapiDefaultFoldersEntryIds.h"
#include "VmIMAPIFolder.h"

// Rows per batch of every walk.
constexpr int kFolderWalkBatch = 200;

// The entry id of a table row: the long-term id when the table gives one,
// else PR_ENTRYID, as upper-case hex text; empty when the row has neither.
std::string RowEntryId(const SRow& row, ULONG entryIdColumn, ULONG longTermColumn);

// The entry id of an open folder as upper-case hex text; empty when the
// folder does not give one. VmSBinary(text) turns the text back into bytes.
std::string EntryIdText(const VmIMAPIFolder& folder);

// The visible subfolders of one folder, in table order. Hidden folders and
// the backup folder are left out.
class CFolderHierarchyWalker : public CMAPITableWalker {
 public:
  CFolderHierarchyWalker(IMAPITable* hierarchyTable, const CMapiDefaultFoldersEntryIdsPtr& defaultFolders);
  bool OnRow(LPSRow row) override;

  const CFolderDescVector& GetFolders() const { return m_folders; }

 private:
  CFolderDescVector m_folders;
  CMapiDefaultFoldersEntryIdsPtr m_defaultFolders;
};

// The entry ids of the items of a folder.
class CFolderContentScanner : public CMAPITableWalker {
 public:
  CFolderContentScanner(IMAPITable* contentsTable, const VmIMAPIFolder& folder);
  bool OnRow(LPSRow row) override;

  const std::set<std::string>& GetEntryIds() const { return m_entryIds; }

 private:
  std::set<std::string> m_entryIds;
};

// Brings a folder's item cache up to date from its contents table: known
// items get their times and read state, new items a descriptor with a new
// item id. Items without a subject property never enter the cache.
class CWalkerFolderCacheUpdater : public CMAPITableWalker {
 public:
  CWalkerFolderCacheUpdater(IMAPITable* contentsTable, const CFolderCachePtr& cache, int64_t clockOffset);
  bool OnRow(LPSRow row) override;

 private:
  CFolderCachePtr m_cache;
  int64_t m_clockOffset;
};

// Deletes every item of a folder, one at a time as the rows arrive; the
// first item that cannot be deleted ends the walk with an exception.
class CMAPIFolderCleaner : public CMAPITableWalker {
 public:
  CMAPIFolderCleaner(IMAPITable* contentsTable, const VmIMAPIFolder& folder);
  bool OnRow(LPSRow row) override;
};

// The subfolders of a folder that can be opened, in hierarchy-table order;
// empty when the table cannot be read. Hidden folders are included.
std::vector<VmIMAPIFolder> EnumerateSubfolders(const VmIMAPIFolder& folder);
