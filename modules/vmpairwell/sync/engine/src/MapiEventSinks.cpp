/*
 * Watches the selected MAPI folders through table notifications and schedules an auto-sync when
 * something changed that the folder cache does not reflect. The container's Reload works out which
 * folders to watch; Visit then makes a contents sink for a folder and, where subfolders count, a
 * hierarchy sink beside it. A contents sink first walks the table to learn which entry id belongs
 * to which instance key, because a delete notification brings just the key. It then compares
 * changed rows with the cache before it signals the trigger. A hierarchy sink compares nothing and
 * signals unless a synchronisation is running.
 */
#include "MapiEventSinks.h"

#include "ItemDesc.h"
#include "OutlookFolder.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmMAPIModule.h"

#include <cstring>

// ---------------------------------------------------------------- contents table
bool CContentsTable::Row(const VmSBinary& instanceKey, const VmSBinary* entryId, std::string& row) {
  // Keys are a few bytes; a longer one is no key of this store's tables.
  if (instanceKey.cb > 255 || (instanceKey.cb != 0 && !instanceKey.lpb)) return false;
  // The length byte in front keeps keys of different lengths apart: key 41 42 becomes 02 41 42,
  // which cannot be mistaken for the start of key 41 42 43, stored as 03 41 42 43. One byte is
  // enough because longer keys were refused above.
  row.assign(1, static_cast<char>(instanceKey.cb));
  row.append(reinterpret_cast<const char*>(instanceKey.lpb), instanceKey.cb);
  if (entryId && entryId->cb != 0 && entryId->lpb)
    row.append(reinterpret_cast<const char*>(entryId->lpb), entryId->cb);
  return true;
}

// Returns 0 for a key that does not fit the compact form. A key of the right size whose bytes are
// all zero gives 0 too, so it also goes to m_rows; 0 must stay reserved because it marks a free
// slot.
uint64_t CContentsTable::CompactKey(const VmSBinary& instanceKey) {
  uint64_t key = 0;
  if (instanceKey.cb == kKeySize && instanceKey.lpb) std::memcpy(&key, instanceKey.lpb, kKeySize);
  return key;
}

size_t CContentsTable::Home(uint64_t key) const {
  // Keys are mostly counted up: mixed, then mapped onto the slots.
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ull;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebull;
  key ^= key >> 31;
  // Scales the mixed key to 0..size-1 by taking the high half of a 128-bit product, which works
  // for sizes that are no power of two. With 16 slots, a mixed key of 0x8000000000000000 lands in
  // slot 8 and the largest one in slot 15. It is the high bits that decide, hence the mixing
  // first.
  return static_cast<size_t>((static_cast<unsigned __int128>(key) * m_slots.size()) >> 64);
}

// Linear search that wraps at the end and stops at the key or at the first free slot, so the
// caller must look at the slot's key to tell which. It needs a table that is not empty and has a
// free slot: PutSlot sees to both, EraseSlot checks for an empty table and Find checks m_compact.
size_t CContentsTable::Probe(uint64_t key) const {
  size_t i = Home(key);
  while (m_slots[i].key != 0 && m_slots[i].key != key)
    if (++i == m_slots.size()) i = 0;
  return i;
}

void CContentsTable::PutSlot(uint64_t key, uint64_t tail) {
  // At most four fifths in use; grown by half.
  if ((m_compact + 1) * 5 > m_slots.size() * 4) {
    std::vector<SSlot> old;
    old.swap(m_slots);
    // The first row makes 16 slots. Twelve rows fit there; with the thirteenth, 13 * 5 = 65
    // exceeds 16 * 4 = 64 and the table grows to 24, later to 36. A slot's place depends on the
    // table's size, so the old rows are probed anew instead of copied across.
    m_slots.assign(std::max<size_t>(16, old.size() + old.size() / 2), SSlot{0, 0});
    for (const SSlot& s : old)
      if (s.key != 0) m_slots[Probe(s.key)] = s;
  }
  size_t i = Probe(key);
  // Counted just when the slot was free; for a known key the tail is replaced and the count stays.
  if (m_slots[i].key == 0) ++m_compact;
  m_slots[i] = SSlot{key, tail};
}

// Removes a key without leaving a marker behind. Probe stops at the first free slot, so simply
// emptying one in the middle of a run would hide the rows after it.
void CContentsTable::EraseSlot(uint64_t key) {
  if (m_slots.empty()) return;
  size_t i = Probe(key);
  if (m_slots[i].key == 0) return;
  // The rows after it in its run move up where their place allows, so that
  // no run is broken.
  size_t j = i;
  for (;;) {
    if (++j == m_slots.size()) j = 0;
    if (m_slots[j].key == 0) break;
    size_t home = Home(m_slots[j].key);
    // True if the row's home lies after the hole i and up to j, going round the end; such a row is
    // still reached without crossing the hole. With the hole at 5, a row in slot 7 with home 6
    // stays, while one with home 4 moves to 5. The second form covers a wrapped run: hole 14, row
    // in slot 1 of 16, homes 15, 0 and 1 stay.
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      m_slots[i] = m_slots[j];
      // The moved row leaves a hole of its own, which the rest of the run is now checked against.
      i = j;
    }
  }
  m_slots[i] = SSlot{0, 0};
  // With no compact row left, nothing depends on the shared front any more, so the next one may
  // bring a different front.
  if (--m_compact == 0) m_shared.clear();
}

// Stores or replaces the entry id of an instance key. A row is compact when key and entry id have
// the expected sizes and the id begins with the same bytes as the other compact rows; then just
// the 8 bytes after that front are kept. Everything else goes to m_rows as one string. A key must
// be in one of the two places at most, or Find could return an outdated id and GetCount would
// count it twice.
void CContentsTable::Set(const VmSBinary& instanceKey, const VmSBinary& entryId) {
  uint64_t key = CompactKey(instanceKey);
  std::lock_guard<std::mutex> lock(m_lock);
  if (key != 0 && entryId.cb == kEntryIdSize && entryId.lpb) {
    const char* bytes = reinterpret_cast<const char*>(entryId.lpb);
    // The first compact row decides the front that later ones must match; ids with another front
    // are kept whole in m_rows.
    if (m_shared.empty()) m_shared.assign(bytes, kSharedSize);
    if (std::memcmp(bytes, m_shared.data(), kSharedSize) == 0) {
      uint64_t tail = 0;
      std::memcpy(&tail, bytes + kSharedSize, sizeof tail);
      // The key may have had an entry id that did not fit the compact form; that row has to go
      // before the slot is filled.
      if (!m_rows.empty()) {
        std::string row;
        Row(instanceKey, nullptr, row);
        auto it = m_rows.find(std::string_view(row));
        if (it != m_rows.end()) m_rows.erase(it);
      }
      PutSlot(key, tail);
      return;
    }
  }
  std::string row;
  if (!Row(instanceKey, &entryId, row)) return;
  // The opposite move: the key's new entry id does not fit, and Find looks at the slots first, so
  // an old slot would hide the new row.
  if (key != 0) EraseSlot(key);
  // The lookup goes by the key part, so it meets a row with the same key and a different entry id.
  // That one is erased first, because inserting into a set does not replace an element that counts
  // as equal.
  auto it = m_rows.find(std::string_view(row));
  if (it != m_rows.end()) m_rows.erase(it);
  m_rows.insert(std::move(row));
}

VmSBinary CContentsTable::Find(const VmSBinary& instanceKey) {
  uint64_t key = CompactKey(instanceKey);
  std::lock_guard<std::mutex> lock(m_lock);
  if (key != 0 && m_compact != 0) {
    // Probe may be called here because m_compact is not 0, so there are slots. A miss falls
    // through to m_rows, where a key of compact size may still be held with an unusual entry id.
    const SSlot& slot = m_slots[Probe(key)];
    if (slot.key != 0) {
      BYTE entryId[kEntryIdSize];
      std::memcpy(entryId, m_shared.data(), kSharedSize);
      std::memcpy(entryId + kSharedSize, &slot.tail, sizeof slot.tail);
      return VmSBinary(kEntryIdSize, entryId);
    }
  }
  std::string row;
  if (m_rows.empty() || !Row(instanceKey, nullptr, row)) return VmSBinary();
  auto it = m_rows.find(std::string_view(row));
  if (it == m_rows.end()) return VmSBinary();
  // The searched string is length byte and key alone, so whatever the stored row has beyond that
  // length is the entry id.
  size_t at = row.size();
  return VmSBinary(static_cast<ULONG>(it->size() - at), reinterpret_cast<const BYTE*>(it->data() + at));
}

void CContentsTable::Empty() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The swap gives the memory back, which clear() would not promise. The slots and m_compact have
  // to be reset together, since Find takes a count above 0 to mean that there are slots.
  std::vector<SSlot>().swap(m_slots);
  m_compact = 0;
  m_shared.clear();
  m_rows.clear();
}

size_t CContentsTable::GetCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_compact + m_rows.size();
}

namespace EventSinks {

// ---------------------------------------------------------------- walker
namespace {

// The walker's columns. The array's counted constructor takes pointers to
// CPropTag, never bare tags.
CMAPITagsArray ContentsColumns() {
  CMAPITagsArray columns;
  // OnRow reads these columns by position, so their order must match its v[0], v[1] and v[2].
  for (ULONG tag : {PR_INSTANCE_KEY, PR_ENTRYID, PR_LONGTERM_ENTRYID_FROM_TABLE}) columns.push_back(CPropTag(tag));
  return columns;
}

}  // namespace

CContentsTableWalker::CContentsTableWalker(IMAPITable* table, const CContentsTablePtr& contents)
    : CMAPITableWalker(ContentsColumns(), table, VmIMAPIFolder(), 200),
      m_contents(contents) {
  // Rows of an earlier walk are dropped, so a repeated Advise does not mix old instance keys with
  // new ones.
  m_contents->Empty();
}

bool CContentsTableWalker::OnRow(LPSRow row) {
  if (!row || row->cValues < 3 || !row->lpProps) return true;
  const SPropValue* v = row->lpProps;
  // MAPI returns a column it has no value for with an error type in its tag, so comparing the
  // whole tag also tells whether the value may be read. The long-term entry id is preferred, and
  // PR_ENTRYID serves where it is absent.
  if (v[0].ulPropTag != PR_INSTANCE_KEY) return true;
  if (v[2].ulPropTag == PR_LONGTERM_ENTRYID_FROM_TABLE)
    m_contents->Set(VmSBinary(v[0].Value.bin), VmSBinary(v[2].Value.bin));
  else if (v[1].ulPropTag == PR_ENTRYID)
    m_contents->Set(VmSBinary(v[0].Value.bin), VmSBinary(v[1].Value.bin));
  return true;
}

// ---------------------------------------------------------------- contents sink
CMapiEventSink::CMapiEventSink(const VmIMAPIFolder& folder, const CFolderCachePtr& cache,
                               const Sync::CAutoSyncTriggerThreadPtr& trigger)
    : VmMAPIEventSinkOnTableT<SErrorTraitsDefault>(folder),
      m_trigger(trigger),
      m_cache(cache),
      m_contents(new CContentsTable()) {}

// Unadvised before its members go: a delivery under way on another thread
// ends first.
CMapiEventSink::~CMapiEventSink() { Unadvise(); }

// The order matters: the walk uses m_table after the base class's Advise, and it works with
// columns of its own, so the columns meant for notifications are set after it.
void CMapiEventSink::Advise() {
  VmMAPIEventSinkOnTableT<SErrorTraitsDefault>::Advise();
  CContentsTableWalker walker(m_table, m_contents);
  walker.Proceed();
  // What a change notification's row carries (see OnRowChanged).
  SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS}};
  m_table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
}

void CMapiEventSink::Signal() {
  if (m_trigger) m_trigger->Schedule();
}

CFolderCachePtr CMapiEventSink::GetCache() {
  // Asked again at each call until the source delivers a cache, which is then kept. Visit sets the
  // source when the folder had no cache yet.
  if (!m_cache && m_cacheSource) m_cache = m_cacheSource();
  return m_cache;
}

// Takes the message-change mutex once for the whole batch. m_inBatch tells the row handlers called
// from the base class that it is held already; called outside a batch, they take it themselves.
ULONG CMapiEventSink::OnTableNotify(ULONG count, LPNOTIFICATION notifications) {
  std::optional<CMutexMessageChange> guard;
  try {
    guard.emplace(CMutexMessageChange::EWaiting::Leave);
  } catch (...) {
    return 0;  // no mutex: the rows are not compared (as when a row's lock fails)
  }
  m_inBatch = true;
  ULONG handled = VmMAPIEventSinkOnTableT<SErrorTraitsDefault>::OnTableNotify(count, notifications);
  m_inBatch = false;
  return handled;
}

void CMapiEventSink::OnRowAdded(VmIMessage item, VmSBinary indexKey, VmSBinary entryId) {
  std::optional<CMutexMessageChange> guard;
  if (!m_inBatch) guard.emplace(CMutexMessageChange::EWaiting::Leave);
  // Recorded before the comparison and whatever its outcome, so that a later delete of this row
  // can be traced to its entry id.
  m_contents->Set(indexKey, entryId);
  ScheduleSynchroIfNecessary(item);
}

void CMapiEventSink::OnRowModified(VmIMessage item, VmSBinary indexKey, VmSBinary entryId) {
  OnRowAdded(item, indexKey, entryId);
}

void CMapiEventSink::OnRowChanged(bool added, const SRow& row, VmSBinary indexKey) {
  const SPropValue* entryId = nullptr;
  const SPropValue* modified = nullptr;
  const SPropValue* flags = nullptr;
  for (ULONG k = 0; row.lpProps && k < row.cValues; ++k) {
    const SPropValue& v = row.lpProps[k];
    if (v.ulPropTag == PR_ENTRYID) entryId = &v;
    if (v.ulPropTag == PR_LAST_MODIFICATION_TIME) modified = &v;
    if (v.ulPropTag == PR_MESSAGE_FLAGS) flags = &v;
  }
  // Advise asked for these three columns so that a change can be judged from the notification
  // alone. If one is missing, the base class handles the row instead. The mutex is taken after
  // this point, since that route may lead to handlers that take it on their own.
  if (!entryId || !modified || !flags) {
    VmMAPIEventSinkOnTableT<SErrorTraitsDefault>::OnRowChanged(added, row, indexKey);
    return;
  }
  std::optional<CMutexMessageChange> guard;
  if (!m_inBatch) guard.emplace(CMutexMessageChange::EWaiting::Leave);
  VmSBinary id(entryId->Value.bin);
  m_contents->Set(indexKey, id);
  ScheduleSynchroIfNecessary(id, modified->Value.ft, (flags->Value.l & MSGFLAG_READ) != 0);
}

void CMapiEventSink::OnRowDeleted(VmSBinary indexKey) {
  std::optional<CMutexMessageChange> guard;
  if (!m_inBatch) guard.emplace(CMutexMessageChange::EWaiting::Leave);
  // The notification has just the instance key, while the cache is searched by entry id;
  // m_contents translates. An unknown key gives an empty id and no signal.
  VmSBinary entryId = m_contents->Find(indexKey);
  CFolderCachePtr cache = GetCache();
  if (entryId.cb == 0 || !cache) return;
  // Only an item the program still knows was deleted by someone else.
  if (cache->FindByEntryId(entryId.ToHexString())) Signal();
}

void CMapiEventSink::OnTableReloaded() { Signal(); }

void CMapiEventSink::ScheduleSynchroIfNecessary(VmIMessage& message) {
  CFolderCachePtr cache = GetCache();
  // A sink with neither a cache nor a source for one has nothing to compare with and stays silent.
  if (!cache) {
    // No synchronisation has made the folder's cache yet: the item is new.
    if (m_cacheSource) Signal();
    return;
  }
  try {
    const char* const function = "EventSinks::CMapiEventSink::ScheduleSynchroIfNecessary";
    VmSBinary entryId;
    HRESULT hr = message.GetProp(PR_ENTRYID, entryId);
    if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, "Failed to get entry ID from message.", "MapiEventSinks", function, __LINE__);
    if (!cache->FindByEntryId(entryId.ToHexString())) {
      Signal();
      return;
    }
    FILETIME modified{};
    hr = message.GetProp(PR_LAST_MODIFICATION_TIME, modified);
    if (FAILED(hr))
      throw Error::VmExceptionMAPI(hr, "Failed to get PR_LAST_MODIFICATION_TIME property value", "MapiEventSinks",
                                   function, __LINE__);
    LONG flags = 0;
    // Unreadable flags count as unread. If the cache has the item as read, that difference alone
    // leads to a signal.
    if (FAILED(message.GetProp(PR_MESSAGE_FLAGS, flags))) flags = 0;
    ScheduleSynchroIfNecessary(entryId, modified, (flags & MSGFLAG_READ) != 0);
  } catch (...) {
    // The check ends without a signal; nothing reaches MAPI.
  }
}

void CMapiEventSink::ScheduleSynchroIfNecessary(const VmSBinary& entryId, const FILETIME& modified, bool read) {
  CFolderCachePtr cache = GetCache();
  if (!cache) {
    if (m_cacheSource) Signal();
    return;
  }
  // Signals for an unknown item, another modification time or another read flag. An item that
  // matches on both is one the cache already reflects, so it starts no further run.
  CItemDescPtr cached = cache->FindByEntryId(entryId.ToHexString());
  if (!cached || ItemTimeFromFileTime(modified) != cached->GetModificationTime() || read != cached->GetReadFlag())
    Signal();
}

// ---------------------------------------------------------------- hierarchy sink
CHierarchyEventSink::CHierarchyEventSink(const VmIMAPIFolder& folder, const Sync::CSynchroIndicatorPtr& indicator,
                                         const Sync::CAutoSyncTriggerThreadPtr& trigger, Error::IVmLogFile* log)
    : m_indicator(indicator), m_trigger(trigger), m_folder(folder), m_log(log) {}

CHierarchyEventSink::~CHierarchyEventSink() { Unadvise(); }

void CHierarchyEventSink::Advise() {
  const char* const function = "EventSinks::CHierarchyEventSink::Advise";
  // Makes a repeated call start from nothing: an old connection is ended and its table released
  // before new ones are stored in the same members.
  Unadvise();
  if (m_folder.IsEmpty()) throw Error::VmExceptionText("Invalid MAPI folder.", "MapiEventSinks", function, __LINE__);
  m_folder.GetProp(PR_DISPLAY_NAME_A, m_displayName);
  SyncLogInfo(m_log, FormatStr("Advising folder hierarchy event sink - '%s'", m_displayName.c_str()));
  HRESULT hr = m_folder.p->GetHierarchyTable(0, &m_table);
  if (FAILED(hr) || !m_table) {
    m_table.Release();
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL,
                                 FormatStr("Failed to obtain contents table from folder - '%s'", m_displayName.c_str()),
                                 "MapiEventSinks", function, __LINE__);
  }
  // Dispatch looks for PR_ENTRYID in the row of a modification, so it must stay among these
  // columns.
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT_A}};
  m_table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
  hr = VmMAPIModule::Instance().HrAllocAdviseSink(&CHierarchyEventSink::NotifyCallback, this, &m_adviseSink);
  // Kept in a local until everything has succeeded. After a failure m_connection is still 0, and
  // the next Unadvise releases table and sink without ending a connection that never existed.
  ULONG_PTR connection = 0;
  if (SUCCEEDED(hr) && m_adviseSink) hr = m_table->Advise(fnevTableModified, m_adviseSink, &connection);
  if (FAILED(hr) || !m_adviseSink)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL,
                                 FormatStr("Failed to advise event sink on MAPI folder - '%s'", m_displayName.c_str()),
                                 "MapiEventSinks", function, __LINE__);
  m_connection = connection;
  VmAdviseSinkRegistry::Register(this);
}

// May be called at any time, also twice or before Advise: 0 means no connection, and releasing
// empty pointers does nothing. The table goes last because it is needed to end the connection.
void CHierarchyEventSink::Unadvise() {
  VmAdviseSinkRegistry::Unregister(this);
  if (m_connection != 0 && m_table) m_table->Unadvise(m_connection);
  m_connection = 0;
  m_adviseSink.Release();
  m_table.Release();
}

void CHierarchyEventSink::SignalUnlessRunning() {
  // A running synchronisation may itself create, rename or delete folders; without this check its
  // own changes would schedule the next run.
  if (m_indicator && m_indicator->IsRunning()) return;
  if (m_trigger) m_trigger->Schedule();
}

void CHierarchyEventSink::OnRowModified(VmIMAPIFolder, const VmSBinary&, const VmSBinary&) { SignalUnlessRunning(); }
void CHierarchyEventSink::OnRowDeleted(const VmSBinary&) { SignalUnlessRunning(); }
void CHierarchyEventSink::OnTableChanged() { SignalUnlessRunning(); }

LONG CHierarchyEventSink::NotifyCallback(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
  CHierarchyEventSink* sink = static_cast<CHierarchyEventSink*>(context);
  if (!sink) return 0;
  // The context is a plain pointer that does not keep the sink alive, so the work is handed to the
  // registry that Advise and Unadvise keep up to date, not run directly.
  VmAdviseSinkRegistry::Deliver(sink, [&] { Dispatch(sink, count, notifications); });
  return 0;
}

void CHierarchyEventSink::Dispatch(CHierarchyEventSink* sink, ULONG count, LPNOTIFICATION notifications) {
  const char* const function = "EventSinks::CHierarchyEventSink::_TableNotify";
  // One try surrounds the whole loop: an exception is logged and ends the batch, and does not
  // reach MAPI, which called in here.
  try {
    for (ULONG i = 0; notifications && i < count; ++i) {
      const TABLE_NOTIFICATION& tab = notifications[i].info.tab;
      switch (tab.ulTableEvent) {
        case TABLE_CHANGED:
        case TABLE_RELOAD:
          sink->OnTableChanged();
          break;
        case TABLE_ROW_DELETED:
          sink->OnRowDeleted(VmSBinary(tab.propIndex.Value.bin));
          break;
        case TABLE_ROW_MODIFIED:
          for (ULONG k = 0; tab.row.lpProps && k < tab.row.cValues; ++k) {
            const SPropValue& v = tab.row.lpProps[k];
            if (v.ulPropTag != PR_ENTRYID || sink->m_folder.IsEmpty()) continue;
            ULONG type = 0;
            LPUNKNOWN unk = nullptr;
            HRESULT hr = sink->m_folder.p->OpenEntry(v.Value.bin.cb, reinterpret_cast<LPENTRYID>(v.Value.bin.lpb),
                                                     nullptr, MAPI_BEST_ACCESS, &type, &unk);
            VmIMAPIFolder folder;
            if (SUCCEEDED(hr) && unk) folder = unk;
            // OpenEntry handed over a reference of its own, which is given back whether or not the
            // object became a folder. If it did not, the row causes no signal.
            if (unk) unk->Release();
            if (!folder.IsEmpty())
              sink->OnRowModified(folder, VmSBinary(tab.propIndex.Value.bin), VmSBinary(v.Value.bin));
          }
          break;
        default:
          break;
      }
    }
  } catch (Error::VmException& e) {
    SyncLogError(sink->m_log, FormatStr("Catched exception %s - %s", e.GetText().c_str(), function));
  } catch (...) {
    SyncLogError(sink->m_log, FormatStr("Unhandled expception - %s", function));
  }
}

// ---------------------------------------------------------------- container
CMapiEventSinksContainer::CMapiEventSinksContainer(const Sync::CSynchronizerContextPtr& context,
                                                   const Sync::CAutoSyncTriggerThreadPtr& trigger,
                                                   const CSettingsPtr& settings)
    : m_context(context), m_trigger(trigger), m_settings(settings) {}

CMapiEventSinksContainer::~CMapiEventSinksContainer() { Clear(); }

void CMapiEventSinksContainer::Clear() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (CMapiEventSinkPtr& sink : m_contentsSinks) {
    // Each sink has its own try, so one that fails to unadvise does not keep the rest connected.
    try {
      sink->Unadvise();
    } catch (...) {
    }
  }
  m_contentsSinks.clear();
  for (CHierarchyEventSinkPtr& sink : m_hierarchySinks) {
    try {
      sink->Unadvise();
    } catch (...) {
    }
  }
  m_hierarchySinks.clear();
  // Emptied together with the sinks, or Reload would take the folders for watched and make no
  // sinks.
  m_watched.clear();
}

namespace {

// What a sink watches: the profile, the folder and whether its subfolders
// count, for every selected folder that has an entry id.
void WatchedFolders(const CFolderAssocDescNode& node, const std::string& profile, std::vector<std::string>& out) {
  const CFolderAssocDesc& assoc = node.GetValue();
  CFolderDescPtr local = assoc.GetLocalFolder();
  // Gives for example "Work|A1|+" for profile Work, entry id A1 and subfolders included. Visit
  // must use the same condition, format and node order, because Reload compares the two lists as
  // they are.
  if (assoc.GetState() == AssocSelected && local && !local->GetEntryId().empty())
    out.push_back(profile + "|" + local->GetEntryId() + (assoc.GetIncludeSubfolders() ? "|+" : "|-"));
  for (const CFolderAssocDescNodePtr& child : node.Children()) WatchedFolders(*child, profile, out);
}

}  // namespace

// Brings the sinks in line with the settings. With auto-sync off, no active group or no folder
// view active, tree stays empty, so nothing is wanted and existing sinks are removed. The lock is
// recursive because Clear takes it again.
void CMapiEventSinksContainer::Reload() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CFolderAssocDescTreePtr tree;
  std::string profile;
  if (m_settings) {
    CSynchroGroupPtr group;
    {
      // Held just long enough to fetch the group, not while folders are opened and sinks advised.
      std::lock_guard<std::recursive_mutex> settingsLock(m_settings->GetLock());
      if (m_settings->GetAutoSync()) group = m_settings->GetActiveSynchroGroup();
    }
    if (group) {
      CFolderAssocDescTreeVectorPtr trees = group->GetFolderAssocTrees();
      if (!trees) {
        Clear();
        throw Error::VmExceptionText("Failed to obtain folder assocs containers.", "MapiEventSinks",
                                     "EventSinks::CMapiEventSinksContainer::Reload", __LINE__);
      }
      if (IsFolderAssocView(trees->GetActiveIndex())) tree = trees->GetActive();
      profile = group->GetLocalProfile();
    }
  }
  std::vector<std::string> wanted;
  if (tree) WatchedFolders(*tree, profile, wanted);
  // The same folders as now (a synchronisation stores the tree again after
  // every run): the sinks stay, so no change slips through while they would
  // be made anew.
  if (wanted == m_watched) return;
  // One difference rebuilds all sinks. If one of three wanted folders could not be opened,
  // m_watched has two entries, so the next reload differs and makes all three anew.
  Clear();
  if (tree) Visit(*tree, profile);
}

void CMapiEventSinksContainer::Visit(const CFolderAssocDescNode& node, const std::string& profile) {
  const CFolderAssocDesc& assoc = node.GetValue();
  CFolderDescPtr local = assoc.GetLocalFolder();
  if (assoc.GetState() == AssocSelected && local && !local->GetEntryId().empty()) {
    // Without a context or store the folder stays empty and the node is skipped, but its children
    // are still visited. Further down m_context is used unchecked, which holds because the store
    // came from it.
    CMessageStorePtr store = m_context ? m_context->GetMapiMessageStore() : CMessageStorePtr();
    VmIMAPIFolder folder = store ? store->OpenMapiFolder(profile, local->GetEntryId()) : VmIMAPIFolder();
    if (!folder.IsEmpty()) {
      // A partnership that has not synchronised yet has no caches; the sink
      // watches the folder all the same, or auto-sync would never start.
      std::string entryId = local->GetEntryId();
      CFolderCachePtr cache = store->GetFolderCache(entryId);
      CMapiEventSinkPtr sink(new CMapiEventSink(folder, cache, m_trigger));
      // Set before Advise, since a notification may arrive as soon as the sink is connected. The
      // lambda outlives this call and therefore captures its own copies of store and entry id.
      if (!cache) sink->SetCacheSource([store, entryId] { return store->GetFolderCache(entryId); });
      sink->Advise();
      // Added after Advise succeeded; if that throws, the sink is in neither list and m_watched
      // lacks the folder, so the next reload starts over.
      m_contentsSinks.push_back(sink);
      if (assoc.GetIncludeSubfolders()) {
        CHierarchyEventSinkPtr hierarchy(
            new CHierarchyEventSink(folder, m_context->GetSynchroIndicator(), m_trigger, m_context->GetLog()));
        hierarchy->Advise();
        m_hierarchySinks.push_back(hierarchy);
      }
      // Only what is watched counts as watched: a folder that could not be
      // opened is tried again at the next reload.
      m_watched.push_back(profile + "|" + entryId + (assoc.GetIncludeSubfolders() ? "|+" : "|-"));
    }
  }
  for (const CFolderAssocDescNodePtr& child : node.Children()) Visit(*child, profile);
}

size_t CMapiEventSinksContainer::GetContentsSinkCount() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_contentsSinks.size();
}

size_t CMapiEventSinksContainer::GetHierarchySinkCount() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_hierarchySinks.size();
}

std::vector<CMapiEventSinkPtr> CMapiEventSinksContainer::GetContentsSinks() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Returns a copy made under the lock, so the caller can go through it while Reload or Clear
  // changes the container's own list. The sinks in it may have been unadvised by then.
  return m_contentsSinks;
}

}  // namespace EventSinks
