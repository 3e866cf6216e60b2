// The walkers that read Outlook folders through MAPI tables: the visible
// subfolders of a folder, the update of its item cache, and the deletion of
// every item; and the open subfolders of a folder. Every walk reads the
// whole table, 200 rows at a time.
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

// A received item carries the record it was received with in the named
// property "VmPairwellReceivedItem" (a binary item record), written in the
// same commit as the item. When the program ends between that commit and the
// write of the cache, the next refresh knows the item again by it instead of
// taking it for a new one. The tag, or 0 when the store has no such name
// (and create is false) or cannot tell.
ULONG ReceivedItemTag(IMAPIProp* prop, bool create);
// The binary property tag of a named property of the public strings set, as
// the program keeps its own marks on stores and items; 0 when the object has
// no such name (and create is false) or cannot tell.
ULONG PublicStringsBinaryTag(IMAPIProp* prop, const std::u16string& name, bool create);
// The record kept in that property; null when the bytes hold none.
CItemDescPtr ReadReceivedItem(const SBinary& value);

// Brings a folder's item cache up to date from its contents table, in one
// walk: known items get their times and read state as their rows pass;
// when the walk ends, the records of items no longer in the folder leave
// the cache, and then new items get a descriptor with a new item id, or
// the id they were received with when the cache lost it (see
// ReceivedItemTag; receivedTag 0: none). Items without a subject property
// never enter the cache (nor leave it while they are in the folder).
//
// With `changed`, the cache was up to date but for these items (upper-case
// hex entry ids) and the table shows only their rows: the listed items that
// the walk does not meet are gone from the folder (or elsewhere now), and
// the records of all other items stand, their read state unchanged.
class CWalkerFolderCacheUpdater : public CMAPITableWalker {
 public:
  CWalkerFolderCacheUpdater(IMAPITable* contentsTable, const CFolderCachePtr& cache, int64_t clockOffset,
                            ULONG receivedTag = 0, const std::vector<std::string>* changed = nullptr);
  bool OnRow(LPSRow row) override;
  void OnEnd() override;

 private:
  // A row of an item the cache does not know, kept until the removals are
  // done (a record recovered from the item may take the id of a removed one).
  struct SNewRow {
    std::string entryId;
    std::string subject;
    int64_t time = 0;
    bool read = false;
    std::string received;  // the received-item record's bytes; empty: none
  };

  CItemDescPtr Recovered(const SNewRow& row);
  void AddNew(const SNewRow& row);

  CFolderCachePtr m_cache;
  int64_t m_clockOffset;
  ULONG m_receivedTag;
  // A cache that was empty when the walk began has nothing to remove: new
  // rows go in as they pass.
  bool m_direct;
  // Records whose items are in the folder.
  std::vector<const CItemDesc*> m_seen;
  std::vector<SNewRow> m_new;
  // Only the rows of these items are read; the entry ids met are crossed out.
  bool m_changesOnly = false;
  std::set<std::string> m_changedNotMet;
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
