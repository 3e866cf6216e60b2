/*
 * Reads MAPI table rows and turns them into folder descriptors, item-cache changes or deletions.
 * Each walker gives its column list to the base class and OnRow fetches the values by their
 * position in that list, so a list and its indexes must change together. The cache updater works
 * in two steps: OnRow updates known items and notes which were met and which are new, then OnEnd
 * drops the missing records and adds the new ones. A cache that is empty at the start takes new
 * rows at once and skips the second step. A received item carries its own record in a named
 * property, from which a lost cache entry is rebuilt under its old id.
 */
#include "FolderWalkers.h"

#include <algorithm>
#include <cstring>

#include "FolderKind.h"
#include "MapiBackupFolder.h"
#include "StoreText.h"
#include "VmExceptionMAPI.h"
#include "VmSPropValue.h"

namespace {

// The row's value of a column, only when it carries exactly the tag asked
// for; a missing property arrives with an error tag and counts as absent.
const SPropValue* Column(const SRow& row, ULONG index, ULONG tag) {
  // The result points into the row itself, so callers copy whatever must outlive it.
  if (!row.lpProps || index >= row.cValues) return nullptr;
  const SPropValue* v = &row.lpProps[index];
  return v->ulPropTag == tag ? v : nullptr;
}

CMAPITagsArray Tags(std::initializer_list<ULONG> tags) {
  CMAPITagsArray out;
  for (ULONG t : tags) out.push_back(CPropTag(t));
  return out;
}

std::string HexOf(const SBinary& bin) { return VmSBinary(bin).ToHexString(); }

}  // namespace

std::string RowEntryId(const SRow& row, ULONG entryIdColumn, ULONG longTermColumn) {
  // The long-term id comes first because the text is kept and compared later, while a table's
  // PR_ENTRYID may be a short-term id that is good for this session only.
  if (const SPropValue* v = Column(row, longTermColumn, PR_LONGTERM_ENTRYID_FROM_TABLE)) return HexOf(v->Value.bin);
  if (const SPropValue* v = Column(row, entryIdColumn, PR_ENTRYID)) return HexOf(v->Value.bin);
  return std::string();
}

std::string EntryIdText(const VmIMAPIFolder& folder) {
  VmSBinary id;
  if (FAILED(folder.GetProp(PR_ENTRYID, id)) || !id.IsValid()) return std::string();
  return id.ToHexString();
}

// ---------------------------------------------------------------- hierarchy walker

CFolderHierarchyWalker::CFolderHierarchyWalker(IMAPITable* hierarchyTable,
                                               const CMapiDefaultFoldersEntryIdsPtr& defaultFolders)
    : CMAPITableWalker(Tags({PR_ENTRYID, PR_LONGTERM_ENTRYID_FROM_TABLE, PR_DISPLAY_NAME_A, PR_SUBFOLDERS,
                             PR_CONTAINER_CLASS_A, PR_ATTR_HIDDEN}),
                       hierarchyTable, VmIMAPIFolder(), kFolderWalkBatch),
      m_defaultFolders(defaultFolders) {}

bool CFolderHierarchyWalker::OnRow(LPSRow row) {
  const SPropValue* name = Column(*row, 2, PR_DISPLAY_NAME_A);
  if (!Column(*row, 0, PR_ENTRYID) || !name) return true;
  const SPropValue* hidden = Column(*row, 5, PR_ATTR_HIDDEN);
  if (hidden && hidden->Value.b) return true;
  // The trimmed hex text is also the key for the default-folder lookup below, which compares
  // exactly.
  std::string entryId = StoreText::Trim(RowEntryId(*row, 0, 1));
  std::string display = StoreText::Trim(name->Value.lpszA ? name->Value.lpszA : "");
  if (entryId.empty() || display.empty()) return true;
  // The backup folder belongs to the program, not to the user's tree.
  if (StoreText::EqualNoCase(display, CMapiBackupFolder::kFolderName)) return true;

  // A default folder takes the kind entered for its id, whatever its container class says. Other
  // folders get theirs from the class, and a folder without one is treated as "ipf.note".
  int32_t kind = 0;
  if (m_defaultFolders && m_defaultFolders->IsDefaultFolder(entryId)) {
    kind = static_cast<int32_t>(m_defaultFolders->GetKind(entryId));
  } else {
    const SPropValue* cls = Column(*row, 4, PR_CONTAINER_CLASS_A);
    kind = ContainerClassToFolderKind(cls && cls->Value.lpszA ? cls->Value.lpszA : "ipf.note");
  }
  const SPropValue* sub = Column(*row, 3, PR_SUBFOLDERS);
  m_folders.push_back(CFolderDescPtr(new CFolderDesc(entryId, display, sub && sub->Value.b, kind)));
  return true;
}

// ---------------------------------------------------------------- cache updater

ULONG ReceivedItemTag(IMAPIProp* prop, bool create) {
  return PublicStringsBinaryTag(prop, u"VmPairwellReceivedItem", create);
}

ULONG PublicStringsBinaryTag(IMAPIProp* prop, const std::u16string& propName, bool create) {
  if (!prop) return 0;
  // MAPINAMEID wants a writable string pointer, hence the local copy, which must live until
  // GetIDsFromNames returns. The cast relies on wchar_t being two bytes wide, as on Windows.
  std::u16string name = propName;
  MAPINAMEID nameId;
  std::memset(&nameId, 0, sizeof(nameId));
  nameId.lpguid = const_cast<LPGUID>(&PS_PUBLIC_STRINGS);
  nameId.ulKind = MNID_STRING;
  nameId.Kind.lpwstrName = reinterpret_cast<LPWSTR>(name.data());
  LPMAPINAMEID names[1] = {&nameId};
  LPSPropTagArray tags = nullptr;
  HRESULT hr = prop->GetIDsFromNames(1, names, create ? MAPI_CREATE : 0, &tags);
  ULONG tag = 0;
  // The call can succeed and still mark the single name as unresolved with PT_ERROR, so the
  // returned tag is checked too. MAPI gives the id without a type, and PT_BINARY is put in here:
  // 0x80120000 becomes 0x80120102.
  if (SUCCEEDED(hr) && tags && tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR &&
      PROP_ID(tags->aulPropTag[0]) != 0)
    tag = PROP_TAG(PT_BINARY, PROP_ID(tags->aulPropTag[0]));
  if (tags) VmMAPIModule::Instance().MAPIFreeBuffer(tags);
  return tag;
}

CItemDescPtr ReadReceivedItem(const SBinary& value) {
  // Bytes shorter than the smallest item record are refused before they are parsed.
  if (!value.lpb || value.cb < CItemDesc::kMinArchiveSize) return CItemDescPtr();
  VmMemoryArchive ar;
  ar.WriteRaw(value.lpb, value.cb);
  ar.Rewind();
  CItemDescPtr item(new CItemDesc());
  item->Deserialize(ar);
  // Deserialize returns no result, so a null id is the sign that no usable record was read.
  if (item->GetId().IsNull()) return CItemDescPtr();
  return item;
}

// The received-item column goes last and is requested only with a nonzero tag, so positions 0 to 4
// are the same in both lists. m_direct is settled once, here, because the count grows as rows are
// added. With a null cache, OnRow and OnEnd do nothing.
CWalkerFolderCacheUpdater::CWalkerFolderCacheUpdater(IMAPITable* contentsTable, const CFolderCachePtr& cache,
                                                     int64_t clockOffset, ULONG receivedTag,
                                                     const std::vector<std::string>* changed)
    : CMAPITableWalker(receivedTag ? Tags({PR_ENTRYID, PR_LONGTERM_ENTRYID_FROM_TABLE, PR_LAST_MODIFICATION_TIME,
                                           PR_SUBJECT_A, PR_MESSAGE_FLAGS, receivedTag})
                                   : Tags({PR_ENTRYID, PR_LONGTERM_ENTRYID_FROM_TABLE, PR_LAST_MODIFICATION_TIME,
                                           PR_SUBJECT_A, PR_MESSAGE_FLAGS}),
                       contentsTable, VmIMAPIFolder(), kFolderWalkBatch),
      m_cache(cache),
      m_clockOffset(clockOffset),
      m_receivedTag(receivedTag),
      m_direct(cache && cache->GetCount() == 0) {
  if (!changed) return;
  m_changesOnly = true;
  m_changedNotMet.insert(changed->begin(), changed->end());
  // The rows not read did not change: neither did their read state.
  if (m_cache) m_cache->ClearReadMarks();
}

CItemDescPtr CWalkerFolderCacheUpdater::Recovered(const SNewRow& row) {
  if (row.received.empty()) return CItemDescPtr();
  SBinary value{static_cast<ULONG>(row.received.size()),
                reinterpret_cast<LPBYTE>(const_cast<char*>(row.received.data()))};
  CItemDescPtr recorded = ReadReceivedItem(value);
  if (!recorded) return CItemDescPtr();
  // Its id held by another item (this one is a copy), or removed here (this
  // one was put back by the user): a new item.
  VmGuid id = recorded->GetId();
  if (m_cache->FindById(id) || m_cache->WasRemoved(id)) return CItemDescPtr();
  // The row supplies what the item is now (subject, entry id, time, read state). The record
  // supplies what the table cannot tell: the item id, the source time, its clock offset and the
  // activities.
  return CItemDescPtr(new CItemDesc(row.subject, id, row.entryId, row.time, recorded->GetSourceModificationTime(),
                                    recorded->GetClockOffset(), row.read, recorded->GetActivities()));
}

namespace {

// This computer's name, as the partner knows it (the sender name of its
// messages).
const std::string& ThisComputer() {
  // Worked out once per process; threads arriving together wait for the one initialisation. The
  // name is empty when the system call fails.
  static const std::string name = [] {
    char computer[256] = {};
    DWORD size = sizeof(computer) - 1;
    if (!GetComputerNameA(computer, &size)) computer[0] = '\0';
    return std::string(computer);
  }();
  return name;
}

}  // namespace

bool CWalkerFolderCacheUpdater::OnRow(LPSRow row) {
  if (!Column(*row, 0, PR_ENTRYID) || !m_cache) return true;
  std::string entryId = RowEntryId(*row, 0, 1);
  if (entryId.empty()) return true;
  CItemDescPtr item = m_cache->FindByEntryId(entryId);
  // This has to come before the test for time, subject and flags. An item lacking one of them is
  // still in the folder, and OnEnd would otherwise remove its record.
  if (m_changesOnly)
    m_changedNotMet.erase(entryId);
  else if (item && !m_direct)
    m_seen.push_back(item.Get());
  const SPropValue* time = Column(*row, 2, PR_LAST_MODIFICATION_TIME);
  const SPropValue* subject = Column(*row, 3, PR_SUBJECT_A);
  const SPropValue* flags = Column(*row, 4, PR_MESSAGE_FLAGS);
  if (!time || !subject || !flags) return true;

  int64_t t = ItemTimeFromFileTime(time->Value.ft);
  bool read = (flags->Value.l & MSGFLAG_READ) != 0;
  if (item) {
    // An equal time leaves the source time and offset as they were received. With a record at time
    // 100 and source time 90, a row at 100 changes neither, while a row at 120 sets both to 120
    // and takes this walk's clock offset.
    if (item->GetModificationTime() != t) {
      item->SetModificationTime(t);
      item->SetSourceModificationTime(t);
      item->SetClockOffset(m_clockOffset);
      // Changed here: this computer made the version the record stands for.
      if (CItemActivitiesListPtr activities = item->GetActivities()) activities->SetChangedOn(ThisComputer());
    }
    // The mark is set either way, so it lasts for one refresh: a cached unread item whose row says
    // read is marked and stored as read, and the next walk finds them equal and clears the mark.
    bool changed = item->GetReadFlag() != read;
    item->SetReadFlagChanged(changed);
    if (changed) {
      item->SetReadFlag(read);
      m_cache->NoteReadMark();
    }
    return true;
  }
  // Text and bytes are copied out of the row, because a waiting SNewRow is used only in OnEnd.
  SNewRow added;
  added.entryId = std::move(entryId);
  added.subject = subject->Value.lpszA ? subject->Value.lpszA : "";
  added.time = t;
  added.read = read;
  if (m_receivedTag)
    if (const SPropValue* value = Column(*row, 5, m_receivedTag))
      if (value->Value.bin.lpb && value->Value.bin.cb)
        added.received.assign(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
  if (m_direct)
    AddNew(added);
  else
    m_new.push_back(std::move(added));
  return true;
}

void CWalkerFolderCacheUpdater::AddNew(const SNewRow& row) {
  // Recovery is tried against the cache as it fills. When two rows carry the same record, the
  // first one added takes its id, and the second then finds that id held and becomes a new item.
  if (CItemDescPtr recovered = Recovered(row)) {
    m_cache->Add(recovered);
    return;
  }
  // The item counts as made here: its source time equals its modification time and this computer
  // is named as the changer.
  CItemActivitiesListPtr activities(new CItemActivitiesList());
  activities->SetChangedOn(ThisComputer());
  m_cache->Add(CItemDescPtr(
      new CItemDesc(row.subject, VmGuid(), row.entryId, row.time, row.time, m_clockOffset, row.read, activities)));
}

void CWalkerFolderCacheUpdater::OnEnd() {
  if (!m_cache || m_direct) return;
  // Items gone from Outlook leave the cache.
  std::vector<VmGuid> gone;
  if (m_changesOnly) {
    // A listed id that the cache does not know has no record to remove and is passed over.
    for (const std::string& entryId : m_changedNotMet)
      if (CItemDescPtr item = m_cache->FindByEntryId(entryId)) gone.push_back(item->GetId());
    m_changedNotMet.clear();
  } else {
    // Sorted pointers let each cached record be looked up by binary search. They are plain
    // addresses of records the cache owns, so the comparison must be finished before anything is
    // removed.
    std::sort(m_seen.begin(), m_seen.end());
    for (const CItemDescPtr& item : m_cache->GetItems())
      if (!std::binary_search(m_seen.begin(), m_seen.end(), item.Get())) gone.push_back(item->GetId());
  }
  // The ids were gathered first so that the cache's container does not change while it is being
  // looped over.
  for (const VmGuid& id : gone) m_cache->Remove(id);
  m_seen.clear();
  // Recovered asks the cache whether an id is held, so the removals must be done by now, or a
  // record about to leave would count as the holder.
  for (const SNewRow& row : m_new) AddNew(row);
  m_new.clear();
}

// ---------------------------------------------------------------- folder cleaner

CMAPIFolderCleaner::CMAPIFolderCleaner(IMAPITable* contentsTable, const VmIMAPIFolder& folder)
    : CMAPITableWalker(Tags({PR_ENTRYID}), contentsTable, folder, kFolderWalkBatch) {}

bool CMAPIFolderCleaner::OnRow(LPSRow row) {
  // The row's own PR_ENTRYID is enough here, as it is used at once and not kept.
  const SPropValue* id = Column(*row, 0, PR_ENTRYID);
  if (!id) return true;
  // Throws "Failed to delete MAPI message" on any failure, partial ones too.
  m_folder.DeleteMessage(id->Value.bin);
  return true;
}

// ---------------------------------------------------------------- subfolders

std::vector<VmIMAPIFolder> EnumerateSubfolders(const VmIMAPIFolder& folder) {
  std::vector<VmIMAPIFolder> result;
  if (folder.IsEmpty()) return result;
  CComPtr<IMAPITable> table;
  // The caller gets the same empty list for an unreadable table as for a folder without
  // subfolders.
  if (FAILED(folder.p->GetHierarchyTable(0, &table)) || !table) return result;
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
  VmSRowSet rows;
  HRESULT hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                                       nullptr, 0, &rows);
  if (FAILED(hr) || !rows.IsValid()) return result;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* id = Column(rows->aRow[i], 0, PR_ENTRYID);
    if (!id) continue;
    VmIMAPIFolder child;
    // MAPI_BEST_ACCESS opens each folder with whatever rights the user has, so read-only ones are
    // listed too. One that fails to open is left out and the loop goes on.
    if (SUCCEEDED(folder.OpenEntry(id->Value.bin, child, MAPI_BEST_ACCESS)) && !child.IsEmpty())
      result.push_back(child);
  }
  return result;
}
