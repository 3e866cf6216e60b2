// Message store, folders, messages and attachments over a store database.
#include "PropBase.h"
#include "ValueStream.h"
#include "olestorage.h"

#include <algorithm>
#include <cstring>

namespace pwmapi {

namespace {

// Contents and hierarchy rows use these bytes as their row key, and RowPlaceValue gives the same
// bytes as PR_INSTANCE_KEY. Both must keep coming from here, or a row's key and the instance key a
// client sees would part ways.
std::string KeyOf(int64_t id) {
  std::string k;
  PutU64(k, (uint64_t)id);
  return k;
}
// The counterpart of KeyOf for attachment numbers and recipient row ids. AttachImpl::Gather and
// AttachSource both use it, so an opened attachment has the same record key as its table row.
std::string KeyOf32(ULONG n) {
  std::string k;
  PutU32(k, n);
  return k;
}

// Common computed values of objects in a store.
void StoreComputed(StoreDb& db, PropBag& c) {
  c[PROP_ID(PR_STORE_ENTRYID)] = Value::Bin(StoreEntryId(db.Uid()));
  c[PROP_ID(PR_STORE_RECORD_KEY)] = Value::Bin(db.Uid());
  c[PROP_ID(PR_MAPPING_SIGNATURE)] = Value::Bin(db.Signature());
}

// What a table row shows of an object's place (ids, keys, access), worked
// out from the object's id and kind alone.
const ULONG kRowPlaceIds[] = {
    PROP_ID(PR_ENTRYID),      PROP_ID(PR_LONGTERM_ENTRYID_FROM_TABLE), PROP_ID(PR_PARENT_ENTRYID),
    PROP_ID(PR_RECORD_KEY),   PROP_ID(PR_INSTANCE_KEY),                PROP_ID(PR_OBJECT_TYPE),
    PROP_ID(PR_ACCESS),       PROP_ID(PR_ACCESS_LEVEL),                PROP_ID(PR_STORE_ENTRYID),
    PROP_ID(PR_STORE_RECORD_KEY), PROP_ID(PR_MAPPING_SIGNATURE),       PROP_ID(PR_HASATTACH)};

// Returns false when the id has no value for this kind of object, and the caller then leaves the
// property out. A case added here must also go into kRowPlaceIds, because FolderRowProps and
// ContentsSource::Computes look ids up there.
bool RowPlaceValue(StoreDb& db, const DbObject& o, ULONG id, Value& out) {
  switch (id) {
    case PROP_ID(PR_ENTRYID):
    case PROP_ID(PR_LONGTERM_ENTRYID_FROM_TABLE):
    case PROP_ID(PR_RECORD_KEY): out = Value::Bin(ObjectEntryId(db.Uid(), o.id)); return true;
    case PROP_ID(PR_PARENT_ENTRYID): out = Value::Bin(ObjectEntryId(db.Uid(), o.parent)); return true;
    case PROP_ID(PR_INSTANCE_KEY): out = Value::Bin(KeyOf(o.id)); return true;
    case PROP_ID(PR_OBJECT_TYPE): out = Value::Long((LONG)o.kind); return true;
    case PROP_ID(PR_ACCESS): out = Value::Long(o.kind == MAPI_FOLDER ? 0x3F : 0x7); return true;
    case PROP_ID(PR_ACCESS_LEVEL): out = Value::Long(1); return true;
    case PROP_ID(PR_STORE_ENTRYID): out = Value::Bin(StoreEntryId(db.Uid())); return true;
    case PROP_ID(PR_STORE_RECORD_KEY): out = Value::Bin(db.Uid()); return true;
    case PROP_ID(PR_MAPPING_SIGNATURE): out = Value::Bin(db.Signature()); return true;
    case PROP_ID(PR_HASATTACH):
      if (o.kind == MAPI_FOLDER) return false;
      out = Value::Bool(false);
      return true;
    default: return false;
  }
}

// The row values of an object's place; with `keep`, only those it names.
void FolderRowProps(StoreDb& db, const DbObject& o, PropBag& p, bool subfolders = true,
                    const PropIdList* keep = nullptr) {
  for (ULONG id : kRowPlaceIds) {
    if (keep && !HasPropId(*keep, id)) continue;
    Value v;
    if (RowPlaceValue(db, o, id, v)) p[id] = std::move(v);
  }
  if (o.kind == MAPI_FOLDER && subfolders) p[PROP_ID(PR_SUBFOLDERS)] = Value::Bool(db.HasChildren(o.id, MAPI_FOLDER));
}

// ---------------------------------------------------------------- table sources
class ContentsSource : public TableSource {
 public:
  // Load and LoadChanges both build their rows with RowOf, so a row looks the same whichever way
  // it was read. RowOf sets the row's order to the object id; FetchColumns and Compute rely on
  // that to get from a row back to its message.
  ContentsSource(std::shared_ptr<StoreDb> db, int64_t folder) : db_(std::move(db)), folder_(folder) {}
  // The position is asked of the store and not of the folder, so a write in another folder can
  // change it too. LoadChanges then finds out what, if anything, concerns this folder.
  int64_t Generation() override { return db_->LastSeq(); }
  // Row by row: only the properties the table keeps are decoded.
  HRESULT Load(const PropIdList& keep, const RowSink& put) override {
    // Held from the existence check to the last row, so that other threads using this mutex cannot
    // write in between. The sink `put` therefore runs under the store lock.
    std::lock_guard<std::recursive_mutex> g(db_->Mutex());
    if (!db_->Exists(folder_)) return MAPI_E_OBJECT_DELETED;
    if (only_) {
      // A few rows asked for by entry id: each read where it lies.
      for (int64_t id : *only_) {
        DbObject o;
        // An id that does not name a message in this folder gives no row and no error, so asking
        // for a message that has since been moved or deleted just yields fewer rows.
        if (!db_->LoadChild(id, folder_, MAPI_MESSAGE, o, true, &keep)) continue;
        TRow r = RowOf(o, keep);
        put(r);
      }
      return S_OK;
    }
    db_->EachRow(folder_, MAPI_MESSAGE, &keep, [&](DbObject& o) {
      TRow r = RowOf(o, keep);
      put(r);
    });
    return S_OK;
  }
  // The change log names the messages written in the folder: only those are
  // read again.
  bool LoadChanges(int64_t since, int64_t* upto, const PropIdList& keep, std::vector<TRow>& put,
                   std::vector<int64_t>& dropped) override {
    std::lock_guard<std::recursive_mutex> g(db_->Mutex());
    if (!db_->Exists(folder_)) return false;  // a full load reports the folder gone
    std::set<int64_t> ids;
    // Returning false means the changes could not be given and nothing was put into the lists; the
    // table then has to load in full.
    if (!db_->ChangedObjects(folder_, since, upto, &ids)) return false;
    // In a narrowed table, changes to messages outside the asked-for set are neither read nor
    // reported as dropped. erase returns the next iterator, so the loop moves on in both branches.
    if (only_)
      for (auto it = ids.begin(); it != ids.end();) it = only_->count(*it) ? std::next(it) : ids.erase(it);
    // The size test comes first because rbegin and begin may not be dereferenced on an empty set.
    // The range is read when the ids lie close enough: 10, 12 and 80 span 70, within 4 * 3 + 64 =
    // 76, so one range read serves them; with 90 in place of 80 the span is 80 and each id is read
    // by itself below.
    if (ids.size() > 1 && *ids.rbegin() - *ids.begin() <= 4 * (int64_t)ids.size() + 64) {
      // Items stored one after another lie side by side: one range read for
      // the batch, the rows between that did not change stepped over.
      std::set<int64_t> found;
      db_->EachRowIn(folder_, MAPI_MESSAGE, *ids.begin(), *ids.rbegin(), &keep, [&](DbObject& o) {
        if (!ids.count(o.id)) return;
        found.insert(o.id);
        put.push_back(RowOf(o, keep));
      });
      // A changed id that the range read did not meet is no longer a message of this folder, so
      // the table must take its row out. Without the `found` set a deleted or moved message would
      // stay visible.
      for (int64_t id : ids)
        if (!found.count(id)) dropped.push_back(id);
      return true;
    }
    // Reached by a single id, by scattered ids and by none at all; with none the answer is true
    // and both lists stay as they were. An id that does not load here counts as dropped, just as
    // in the range read.
    for (int64_t id : ids) {
      DbObject o;
      if (db_->LoadChild(id, folder_, MAPI_MESSAGE, o, true, &keep)) put.push_back(RowOf(o, keep));
      else dropped.push_back(id);
    }
    return true;
  }
  // The result tells whether the set of rows may have changed. Null lifts the narrowing and gives
  // false if there was none to lift. An empty list is different from null: it leaves an empty set,
  // and the table then shows no rows.
  bool Narrow(const std::vector<std::string>* entryIds) override {
    if (!entryIds) {
      if (!only_) return false;
      only_.reset();
      return true;
    }
    auto only = std::make_unique<std::set<int64_t>>();
    for (const std::string& e : *entryIds) {
      std::string uid;
      int64_t id = 0;
      // An entry id of another store or of no object names no row here.
      if (ParseObjectEntryId((ULONG)e.size(), e.data(), uid, id) && uid == db_->Uid()) only->insert(id);
    }
    only_ = std::move(only);
    return true;
  }
  bool FetchesColumns() const override { return true; }
  // The orders are object ids, as set by RowOf, and `out` is keyed by them. A message that is gone
  // by now gets no entry in `out`, so a caller has to cope with a missing key.
  HRESULT FetchColumns(const std::vector<int64_t>& orders, const PropIdList& ids,
                       std::map<int64_t, PropBag>& out) override {
    // Must come before the range test below, which dereferences the ends of the set.
    if (orders.empty()) return S_OK;
    std::lock_guard<std::recursive_mutex> g(db_->Mutex());
    // A table hands out rows that mostly lie side by side: one range read,
    // the rows between that it does not show stepped over.
    std::set<int64_t> wanted(orders.begin(), orders.end());
    auto take = [&](DbObject& o) {
      PropBag& p = out[o.id];
      // The properties are moved out first and the place values laid over them. FolderRowProps
      // still works on `o` afterwards because it reads the id, kind and parent and not the
      // properties.
      p = std::move(o.props);
      FolderRowProps(*db_, o, p, true, &ids);
    };
    // The same measure of closeness as in LoadChanges, turned round. Orders 5 and 60 span 55,
    // within 4 * 2 + 64 = 72, and are read as one range; 5 and 500 span 495 and are loaded one by
    // one. A single order has span 0 and goes through the range read.
    if (*wanted.rbegin() - *wanted.begin() > 4 * (int64_t)wanted.size() + 64) {
      // Scattered (another sort order): one at a time.
      for (int64_t id : wanted) {
        DbObject o;
        if (db_->LoadChild(id, folder_, MAPI_MESSAGE, o, true, &ids)) take(o);
      }
      return S_OK;
    }
    db_->EachRowIn(folder_, MAPI_MESSAGE, *wanted.begin(), *wanted.rbegin(), &ids, [&](DbObject& o) {
      if (wanted.count(o.id)) take(o);
    });
    return S_OK;
  }
  // A row's place is worked out when shown, not kept with the row.
  bool Computes(ULONG id) const override {
    // Searches the same array that FolderRowProps walks, so a property counts as computed here
    // exactly when it is a place property there.
    return std::find(std::begin(kRowPlaceIds), std::end(kRowPlaceIds), id) != std::end(kRowPlaceIds);
  }
  // Rebuilds just enough of the object from the row: the order is the id, and a row of this table
  // is a message whose parent is folder_. The message itself is not loaded.
  bool Compute(const TRow& row, ULONG id, Value& out) const override {
    DbObject o;
    o.id = row.order;
    o.kind = MAPI_MESSAGE;
    o.parent = folder_;
    return RowPlaceValue(*db_, o, id, out);
  }
 private:
  // Leaves `o` without its properties, so a caller must not use o.props afterwards. The version is
  // the stored object's own, which lets a row be compared with an earlier reading of it.
  TRow RowOf(DbObject& o, const PropIdList& keep) {
    TRow r;
    r.key = KeyOf(o.id);
    r.order = o.id;
    r.version = o.version;
    PropBag props = std::move(o.props);
    FolderRowProps(*db_, o, props, true, &keep);
    r.props = std::move(props);
    return r;
  }
  std::shared_ptr<StoreDb> db_;
  int64_t folder_;
  std::unique_ptr<std::set<int64_t>> only_;  // the rows asked for by entry id; null: all
};

// Rows for the subfolders of a folder, either the direct ones or the whole tree below. Load
// ignores the list of kept properties and builds rows in full, since PR_SUBFOLDERS and the message
// count are needed for the row version anyway.
class HierarchySource : public TableSource {
 public:
  HierarchySource(std::shared_ptr<StoreDb> db, int64_t folder, bool deep)
      : db_(std::move(db)), folder_(folder), deep_(deep) {}
  int64_t Generation() override { return db_->LastSeq(); }
  HRESULT Load(const PropIdList&, const RowSink& put) override {
    DbObject f;
    // The folder is loaded just to learn whether it still exists; without this a deleted folder
    // would look like one without subfolders.
    if (!db_->Load(folder_, f)) return MAPI_E_OBJECT_DELETED;
    Walk(folder_, 1, put);
    return S_OK;
  }
 private:
  // Goes depth first and puts a folder's row before the rows of its children, with direct
  // subfolders at depth 1. The limit of 64 ends the recursion even if parent links formed a ring;
  // folders deeper than that get no row.
  void Walk(int64_t parent, int depth, const RowSink& put) {
    if (depth > 64) return;
    for (auto& o : db_->Children(parent, MAPI_FOLDER)) {
      TRow r;
      r.key = KeyOf(o.id);
      PropBag props = o.props;
      FolderRowProps(*db_, o, props);
      r.props = std::move(props);
      r.props[PROP_ID(PR_DEPTH)] = Value::Long(depth);
      r.props[PROP_ID(PR_CONTENT_COUNT)] = Value::Long((LONG)db_->Count(o.id, MAPI_MESSAGE));
      // A row changes when the folder or what the row shows of its children changes.
      r.version = o.version * 2 + (r.props[PROP_ID(PR_SUBFOLDERS)].i ? 1 : 0);
      // Mixes the message count into the version, so a new message changes the row though the
      // folder object was not written. With object version 7, subfolders present and 3 messages
      // the result is 15 * 100003 + 3 = 1500048; without subfolders it would be 14 * 100003 + 3 =
      // 1400045.
      r.version = r.version * 100003 + r.props[PROP_ID(PR_CONTENT_COUNT)].i;
      put(r);
      if (deep_) Walk(o.id, depth + 1, put);
    }
  }
  std::shared_ptr<StoreDb> db_;
  int64_t folder_;
  bool deep_;
};

}  // namespace

// ---------------------------------------------------------------- message
class AttachImpl;

// A message held in memory: data_ is filled when the object is made, changes collect there, and
// DoSave hands them on. It may be a stored message, a new one, or one embedded in an attachment,
// in which case saving goes to the attachment and not to the store. SetReadFlag is the exception
// that also writes to the store at once. Tables over recipients and attachments watch gen_, so a
// change to data_ must raise it.
class MessageImpl : public PropBase<IMessage> {
 public:
  // A message of a folder (id 0 until first saved).
  MessageImpl(std::shared_ptr<StoreDb> db, int64_t folder, int64_t id, MsgData data, bool modify)
      : db_(std::move(db)), folder_(folder), id_(id), data_(std::move(data)), modify_(modify) {}
  // A message embedded in an attachment.
  MessageImpl(std::shared_ptr<StoreDb> db, AttachImpl* parent, MsgData data, bool modify);
  ~MessageImpl() override;

  bool Supports(REFIID r) override { return r == IID_IMessage || r == IID_IMAPIProp; }
  const char* Iface() override { return "IMessage"; }
  PropBag& Props() override { return data_.props; }
  StoreDb* Names() override { return db_.get(); }
  bool ReadOnly() override { return !modify_; }
  bool IsComputed(ULONG id) override { return IsStandardComputed(id); }
  // Marks the change for open tables and stores nothing, unlike FolderImpl::OnChanged, which
  // writes at once.
  HRESULT OnChanged() override { ++gen_; return S_OK; }

  HRESULT Gather(PropBag& c) override {
    StoreComputed(*db_, c);
    c[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_MESSAGE);
    c[PROP_ID(PR_ACCESS)] = Value::Long(modify_ ? 0x7 : 0x2);
    c[PROP_ID(PR_ACCESS_LEVEL)] = Value::Long(modify_ ? 1 : 0);
    c[PROP_ID(PR_HASATTACH)] = Value::Bool(!data_.attachs.empty());
    // An embedded message has no place in a folder and so no entry id or parent. A new message has
    // a parent but gets its own id, and with it an entry id, when DoSave inserts it.
    if (!embedded_) {
      c[PROP_ID(PR_PARENT_ENTRYID)] = Value::Bin(ObjectEntryId(db_->Uid(), folder_));
      if (id_) {
        std::string eid = ObjectEntryId(db_->Uid(), id_);
        c[PROP_ID(PR_ENTRYID)] = Value::Bin(eid);
        c[PROP_ID(PR_RECORD_KEY)] = Value::Bin(eid);
        c[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(KeyOf(id_));
      }
    }
    return S_OK;
  }

  HRESULT DoSave(ULONG flags) override;

  STDMETHODIMP GetAttachmentTable(ULONG flags, LPMAPITABLE* out) override;
  STDMETHODIMP GetRecipientTable(ULONG flags, LPMAPITABLE* out) override;

  STDMETHODIMP OpenAttach(ULONG num, LPCIID, ULONG flags, LPATTACH* out) override;
  STDMETHODIMP CreateAttach(LPCIID, ULONG flags, ULONG* num, LPATTACH* out) override;

  STDMETHODIMP DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    PW_FAULT("IMessage::DeleteAttach");
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!modify_) return MAPI_E_NO_ACCESS;
    // erase returns the number of entries removed, so 0 means there was no such attachment. The
    // removal reaches the store with the message's next save, and CreateAttach does not hand the
    // number out again.
    if (!data_.attachs.erase(num)) return MAPI_E_NOT_FOUND;
    ++gen_;
    return S_OK;
  }

  // Works on copies of the list and of the row counter and puts them back at the end, so an entry
  // refused halfway through leaves the message's recipients as they were.
  STDMETHODIMP ModifyRecipients(ULONG flags, LPADRLIST mods) override {
    PW_FAULT("IMessage::ModifyRecipients");
    if (mods && mods->cEntries > 100000) return MAPI_E_INVALID_PARAMETER;
    // A first pass over all entries, before the lock and before any change: an entry that claims
    // values must have an array to read them from.
    if (mods)
      for (ULONG k = 0; k < mods->cEntries; ++k)
        if (mods->aEntries[k].cValues && !mods->aEntries[k].rgPropVals) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!modify_) return MAPI_E_NO_ACCESS;
    auto rowOf = [](const ADRENTRY& e, ULONG* row) {
      const SPropValue* p = PpropFindProp(e.rgPropVals, e.cValues, PR_ROWID);
      if (!p) return false;
      *row = (ULONG)p->Value.l;
      return true;
    };
    // PR_ROWID is left out because the map key carries it; RecipSource puts it back into the table
    // row. Errors, nulls and objects are not values to store, and a value that FromSPropValue does
    // not take is left out without an error.
    auto bagOf = [](const ADRENTRY& e, PropBag& b) {
      for (ULONG k = 0; k < e.cValues; ++k) {
        ULONG t = PROP_TYPE(e.rgPropVals[k].ulPropTag);
        if (t == PT_ERROR || t == PT_NULL || t == PT_OBJECT || PROP_ID(e.rgPropVals[k].ulPropTag) == PROP_ID(PR_ROWID))
          continue;
        Value v;
        if (FromSPropValue(e.rgPropVals[k], v)) b[PROP_ID(e.rgPropVals[k].ulPropTag)] = std::move(v);
      }
    };
    std::map<ULONG, PropBag> recips = data_.recips;
    // Numbering goes on even when the list is replaced. If rows 0, 1 and 2 exist and the counter
    // is 3, a replacement with two entries gives rows 3 and 4, so an old row id a client still
    // holds does not come to mean another recipient.
    ULONG next = data_.nextRowId;
    // With none of the three flags the call replaces the whole list: it starts from nothing and
    // the entries are then added below. With null `mods` that leaves the message without
    // recipients.
    if ((flags & (MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) == 0) recips.clear();
    if (mods) {
      for (ULONG k = 0; k < mods->cEntries; ++k) {
        const ADRENTRY& e = mods->aEntries[k];
        ULONG row = 0;
        // Removal is tested first, so it wins if several flags are set. An entry without a row id
        // fails the whole call, while a row id that is not in the list is passed over by erase.
        if (flags & MODRECIP_REMOVE) {
          if (!rowOf(e, &row)) return MAPI_E_INVALID_PARAMETER;
          recips.erase(row);
        } else if (flags & MODRECIP_MODIFY) {
          if (!rowOf(e, &row)) return MAPI_E_INVALID_PARAMETER;
          PropBag b;
          bagOf(e, b);
          // The new properties take the place of the row's old ones and are not merged, so a
          // caller has to send the complete set for the recipient.
          recips[row] = std::move(b);
        } else {
          PropBag b;
          bagOf(e, b);
          recips[next++] = std::move(b);
        }
      }
    }
    data_.recips = std::move(recips);
    data_.nextRowId = next;
    ++gen_;
    return S_OK;
  }

  STDMETHODIMP SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }

  // Changes the flag twice when the message is stored: in this object's copy and in the store,
  // each from its own current value.
  STDMETHODIMP SetReadFlag(ULONG flags) override {
    PW_FAULT("IMessage::SetReadFlag");
    if (flags & ~(SUPPRESS_RECEIPT | CLEAR_READ_FLAG | MAPI_DEFERRED_ERRORS | GENERATE_RECEIPT_ONLY |
                  CLEAR_RN_PENDING | CLEAR_NRN_PENDING))
      return MAPI_E_UNKNOWN_FLAGS;
    if ((flags & SUPPRESS_RECEIPT) && (flags & CLEAR_READ_FLAG)) return MAPI_E_INVALID_PARAMETER;
    // A request for a receipt alone succeeds without touching the read state.
    if (flags & GENERATE_RECEIPT_ONLY) return S_OK;
    std::lock_guard<std::recursive_mutex> g(mu_);
    // One function for both copies keeps them in step. A missing or mistyped flags property starts
    // from 0. A new message has MSGFLAG_UNSENT | MSGFLAG_READ, 8 | 1 = 9; clearing the read flag
    // leaves 8, and the other bits stay.
    auto apply = [&](PropBag& b) {
      auto& f = b[PROP_ID(PR_MESSAGE_FLAGS)];
      if (f.type != PT_LONG) f = Value::Long(0);
      if (flags & CLEAR_READ_FLAG) f.i &= ~(int64_t)MSGFLAG_READ;
      else f.i |= MSGFLAG_READ;
    };
    apply(data_.props);
    ++gen_;
    // An embedded or not yet saved message has no stored item to update; its changed flags go out
    // with the next DoSave.
    if (embedded_ || !id_) return S_OK;
    // The stored item changes at once; its modification time stays.
    std::lock_guard<std::recursive_mutex> dg(db_->Mutex());
    // The stored properties are read afresh and written back with just the flag changed. Writing
    // data_.props instead would also store edits the client has not saved.
    DbObject o;
    if (!db_->Load(id_, o)) return MAPI_E_OBJECT_DELETED;
    apply(o.props);
    return db_->Update(id_, o.props, nullptr, {folder_});
  }

  // Serves the two tables a message contains, both through the same methods a direct call would
  // use; other tags and interfaces are not supported.
  STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG, LPUNKNOWN* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid && *iid == IID_IMAPITable) {
      if (tag == PR_MESSAGE_RECIPIENTS) return GetRecipientTable(0, (LPMAPITABLE*)out);
      if (tag == PR_MESSAGE_ATTACHMENTS) return GetAttachmentTable(0, (LPMAPITABLE*)out);
    }
    return MAPI_E_NO_SUPPORT;
  }

  // Called by an attachment's SaveChanges.
  void CommitAttach(ULONG num, std::shared_ptr<const AttachData> a) {
    // The calling attachment already holds its own lock, and an embedded message holds its lock
    // when it calls CommitEmbedded. Locks are thus taken from child to parent; taking them the
    // other way round could deadlock.
    std::lock_guard<std::recursive_mutex> g(mu_);
    data_.attachs[num] = std::move(a);
    ++gen_;
  }
  int64_t Gen() { return gen_; }
  template <class F>
  void ForEachAttach(F f) {
    // The callback runs under the message's lock and gets a reference into the shared record, so
    // it must copy whatever it wants to keep.
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (const auto& [num, a] : data_.attachs) f(num, *a);
  }
  std::map<ULONG, PropBag> Recipients() {
    // Returns a copy, so that the caller can go through the recipients after the lock is given up.
    std::lock_guard<std::recursive_mutex> g(mu_);
    return data_.recips;
  }
  std::shared_ptr<StoreDb> Db() { return db_; }

 private:
  std::shared_ptr<StoreDb> db_;
  int64_t folder_ = 0;
  int64_t id_ = 0;
  MsgData data_;
  bool modify_ = true;
  AttachImpl* embedded_ = nullptr;  // the parent attachment (referenced)
  // Atomic because Gen() reads it without taking mu_.
  std::atomic<int64_t> gen_{1};
};

// ---------------------------------------------------------------- attachment
class AttachImpl : public PropBase<IAttach> {
 public:
  // The attachment holds a reference on its message, given back in the destructor, so msg_ stays
  // valid even if the client releases the message first. The message holds attachment records and
  // not AttachImpl objects, so no ring of references arises.
  AttachImpl(MessageImpl* msg, ULONG num, std::shared_ptr<const AttachData> data, bool modify)
      : msg_(msg), num_(num), base_(std::move(data)), modify_(modify) {
    msg_->AddRef();
  }
  ~AttachImpl() override { msg_->Release(); }
  bool Supports(REFIID r) override { return r == IID_IAttachment || r == IID_IMAPIProp; }
  const char* Iface() override { return "IAttach"; }
  // Asking for the properties this way makes a private copy of the shared record. Code that just
  // reads should go through ReadProps, which does not copy.
  PropBag& Props() override { return Mutable().props; }
  const PropBag& ReadProps() override { return Data().props; }
  StoreDb* Names() override { return msg_->Db().get(); }
  bool ReadOnly() override { return !modify_; }
  bool IsComputed(ULONG id) override { return id == PROP_ID(PR_ATTACH_NUM) || IsStandardComputed(id); }
  HRESULT Gather(PropBag& c) override {
    c[PROP_ID(PR_ATTACH_NUM)] = Value::Long((LONG)num_);
    c[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_ATTACH);
    c[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(KeyOf32(num_));
    c[PROP_ID(PR_RECORD_KEY)] = Value::Bin(KeyOf32(num_));
    c[PROP_ID(PR_ACCESS_LEVEL)] = Value::Long(modify_ ? 1 : 0);
    return S_OK;
  }
  HRESULT DoSave(ULONG) override {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!modify_) return MAPI_E_NO_ACCESS;
    // The message takes this record; a later change here starts a new one.
    Freeze();
    // Puts the record into the message and not into the store: the attachment becomes lasting when
    // the message itself is saved. A new attachment first appears in the message's list here.
    msg_->CommitAttach(num_, base_);
    return S_OK;
  }
  STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) override;
  void CommitEmbedded(const MsgData& d) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A new MsgData replaces the old pointer and the old object is not altered, because the record
    // this one was copied from may still point to it. To reach the store, a change to an embedded
    // message passes three saves: its own, the attachment's and the outer message's.
    Mutable().embedded = std::make_shared<MsgData>(d);
  }
  // The record as it is now, to be looked at.
  const AttachData& Data() const { return own_ ? *own_ : *base_; }
  // The record to change: the shared one is copied first.
  AttachData& Mutable() {
    // The first change after opening or after Freeze copies the record; later ones go into that
    // same copy. The caller must hold mu_ if other threads may use the attachment.
    if (!own_) own_ = std::make_shared<AttachData>(*base_);
    return *own_;
  }
  // The record becomes shared: whoever holds it now sees it unchanged.
  std::shared_ptr<const AttachData> Freeze() {
    if (own_) {
      base_ = own_;
      own_.reset();
    }
    return base_;
  }
  // Called by a writing stream with its finished bytes. They become part of the record being
  // changed and reach the message with the next DoSave.
  void SetData(ULONG id, std::string bytes) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    Mutable().props[id] = Value::Bin(std::move(bytes));
  }
  bool Modifiable() const { return modify_; }

 private:
  MessageImpl* msg_;
  ULONG num_;
  // The record shared with the message and with reading streams. It is const because others may be
  // looking at it.
  std::shared_ptr<const AttachData> base_;
  // The private copy holding changes; null when there are none since opening or since the last
  // Freeze. While it is set it takes precedence over base_.
  std::shared_ptr<AttachData> own_;
  bool modify_;
};

// Two things can be opened: the data as a stream, and the attached object as a message. Both hold
// the attachment or its record alive by themselves, so the client may release the attachment
// before them.
STDMETHODIMP AttachImpl::OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) {
  PW_FAULT("IAttach::OpenProperty");
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!iid) return MAPI_E_NO_SUPPORT;
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (tag == PR_ATTACH_DATA_BIN && *iid == IID_IStream) {
    bool write = (flags & (MAPI_CREATE | MAPI_MODIFY)) != 0;
    // A writing stream starts empty and gives its bytes to the attachment,
    // which it holds meanwhile; a reading one reads the attachment's record
    // where it is, kept alive and unchanged while the stream lives. Either
    // way the data is never copied whole on the way.
    if (write) {
      if (!modify_) return MAPI_E_NO_ACCESS;
      // The reference taken here belongs to `self`, whose deleter gives it back. The stream's
      // callback holds `self`, so the attachment lives as long as the stream does, and if the
      // stream cannot be made the reference is released on the way out.
      AddRef();
      std::shared_ptr<AttachImpl> self(this, [](AttachImpl* a) { a->Release(); });
      ULONG id = PROP_ID(tag);
      auto* s = new (std::nothrow) ValueStream<std::string>(
          std::string(), true, [self, id](std::string&& bytes) { self->SetData(id, std::move(bytes)); }, 0x7FFFFFFFull);
      if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
      *out = static_cast<IStream*>(s);
      return S_OK;
    }
    // Freezing first is what keeps the bytes unchanged: a later SetData finds no private copy and
    // starts a new record, and the stream goes on reading the old one.
    std::shared_ptr<const AttachData> record = Freeze();
    auto it = record->props.find(PROP_ID(tag));
    if (it == record->props.end() || it->second.type != PT_BINARY) return MAPI_E_NOT_FOUND;
    // The shared_ptr points at the bytes but owns the whole record, so the stream keeps the record
    // alive without copying the data.
    auto* s = new (std::nothrow) ValueStream<std::string>(std::shared_ptr<const std::string>(record, &it->second.b));
    if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
    *out = static_cast<IStream*>(s);
    return S_OK;
  }
  if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || !(*iid == IID_IMessage)) return MAPI_E_NO_SUPPORT;
  MsgData d;
  // With MAPI_CREATE the message starts empty, even where one is embedded already; without it
  // there must be one to open. The content is copied, so edits stay apart from the attachment
  // until CommitEmbedded.
  if (Data().embedded && !(flags & MAPI_CREATE)) d = *Data().embedded;
  else if (!(flags & MAPI_CREATE)) return MAPI_E_NOT_FOUND;
  else if (!modify_) return MAPI_E_NO_ACCESS;
  // The embedded message can be changed if the attachment can and the caller asked for it.
  // Otherwise it opens read-only, and its DoSave answers MAPI_E_NO_ACCESS.
  auto* m = new (std::nothrow) MessageImpl(msg_->Db(), this, std::move(d), modify_ && (flags & (MAPI_MODIFY | MAPI_CREATE)));
  if (!m) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = static_cast<IMessage*>(m);
  return S_OK;
}

// folder_ and id_ stay 0 for an embedded message. The reference on the attachment, which in turn
// holds the outer message, keeps the whole chain alive.
MessageImpl::MessageImpl(std::shared_ptr<StoreDb> db, AttachImpl* parent, MsgData data, bool modify)
    : db_(std::move(db)), data_(std::move(data)), modify_(modify), embedded_(parent) {
  parent->AddRef();
}
MessageImpl::~MessageImpl() {
  if (embedded_) embedded_->Release();
}

HRESULT MessageImpl::DoSave(ULONG) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!modify_) return MAPI_E_NO_ACCESS;
  int64_t now = NowFileTime();
  // The modification time is set anew at each save, while creation time and flags are filled in
  // just where missing. A message copied in with its own creation time therefore keeps it.
  data_.props[PROP_ID(PR_LAST_MODIFICATION_TIME)] = Value::Time(now);
  if (!data_.props.count(PROP_ID(PR_CREATION_TIME))) data_.props[PROP_ID(PR_CREATION_TIME)] = Value::Time(now);
  if (!data_.props.count(PROP_ID(PR_MESSAGE_FLAGS))) data_.props[PROP_ID(PR_MESSAGE_FLAGS)] = Value::Long(0);
  if (embedded_) {
    embedded_->CommitEmbedded(data_);
    return S_OK;
  }
  // Inserting fills in id_, so the next save of the same object takes the update path and does not
  // create a second message.
  if (id_ == 0) return db_->InsertMessage(folder_, data_.props, data_, &id_, {folder_});
  return db_->UpdateMessage(id_, data_.props, data_, {folder_});
}

namespace {
// Reads the live message through a counted reference, so the table can outlive the client's own
// pointer, and it also shows attachment changes the message has not yet saved to the store.
class AttachSource : public TableSource {
 public:
  explicit AttachSource(MessageImpl* m) : m_(m) { m_->AddRef(); }
  ~AttachSource() override { m_->Release(); }
  int64_t Generation() override { return m_->Gen(); }
  HRESULT Load(const PropIdList&, const RowSink& put) override {
    // Rows show an attachment's properties without its data, which can be
    // large and is read through the attachment itself.
    m_->ForEachAttach([&](ULONG num, const AttachData& a) {
      TRow r;
      for (const auto& [id, v] : a.props)
        if (id != PROP_ID(PR_ATTACH_DATA_BIN)) r.props.emplace(id, v);
      r.key = KeyOf32(num);
      // Attachments have no stored version, so a hash of their properties serves: the same
      // properties give the same version. It is taken before the computed properties are added,
      // which depend on the number alone.
      r.version = (int64_t)std::hash<std::string>()(Serialize(r.props));
      r.props[PROP_ID(PR_ATTACH_NUM)] = Value::Long((LONG)num);
      r.props[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(r.key);
      r.props[PROP_ID(PR_RECORD_KEY)] = Value::Bin(r.key);
      r.props[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_ATTACH);
      put(r);
    });
    return S_OK;
  }
 private:
  MessageImpl* m_;
};
// Like AttachSource, it follows the open message and shows unsaved changes. Rows are made from a
// copy of the list, so the sink is called without the message's lock.
class RecipSource : public TableSource {
 public:
  explicit RecipSource(MessageImpl* m) : m_(m) { m_->AddRef(); }
  ~RecipSource() override { m_->Release(); }
  int64_t Generation() override { return m_->Gen(); }
  HRESULT Load(const PropIdList&, const RowSink& put) override {
    // The recipients only: the whole message (its attachments) is not copied.
    std::map<ULONG, PropBag> recips = m_->Recipients();
    for (auto& [row, bag] : recips) {
      TRow r;
      r.key = KeyOf32(row);
      r.version = (int64_t)std::hash<std::string>()(Serialize(bag));
      r.props = bag;
      // Puts back the row id that ModifyRecipients keeps as the map key. A client needs it in the
      // row to name the recipient for a later change or removal.
      r.props[PROP_ID(PR_ROWID)] = Value::Long((LONG)row);
      r.props[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(r.key);
      r.props[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_MAILUSER);
      put(r);
    }
    return S_OK;
  }
 private:
  MessageImpl* m_;
};
}  // namespace

// The source holds a reference on the message for as long as the table keeps the source.
STDMETHODIMP MessageImpl::GetAttachmentTable(ULONG flags, LPMAPITABLE* out) {
  PW_FAULT("IMessage::GetAttachmentTable");
  return NewTable(std::make_shared<AttachSource>(this),
                  {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_RECORD_KEY, PR_RENDERING_POSITION, PR_ATTACH_METHOD,
                   PR_DISPLAY_NAME, PR_ATTACH_FILENAME, PR_ATTACH_SIZE},
                  flags, out);
}
STDMETHODIMP MessageImpl::GetRecipientTable(ULONG flags, LPMAPITABLE* out) {
  PW_FAULT("IMessage::GetRecipientTable");
  return NewTable(std::make_shared<RecipSource>(this),
                  {PR_ROWID, PR_DISPLAY_NAME, PR_ADDRTYPE, PR_EMAIL_ADDRESS, PR_RECIPIENT_TYPE, PR_ENTRYID,
                   PR_INSTANCE_KEY},
                  flags, out);
}
// Write access needs both a writable message and a flag asking for it. On a read-only message the
// attachment still opens, but read-only, and no error is given.
STDMETHODIMP MessageImpl::OpenAttach(ULONG num, LPCIID, ULONG flags, LPATTACH* out) {
  PW_FAULT("IMessage::OpenAttach");
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = data_.attachs.find(num);
  if (it == data_.attachs.end()) return MAPI_E_NOT_FOUND;
  // The attachment shares the message's record until it changes it.
  auto* at = new (std::nothrow) AttachImpl(this, num, it->second, modify_ && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)));
  if (!at) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = at;
  return S_OK;
}
STDMETHODIMP MessageImpl::CreateAttach(LPCIID, ULONG, ULONG* num, LPATTACH* out) {
  PW_FAULT("IMessage::CreateAttach");
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!modify_) return MAPI_E_NO_ACCESS;
  // The number is used up at once, but the attachment is not in the message until its own save
  // calls CommitAttach. If two are created and just the second is saved, a gap remains, and
  // OpenAttach on the first number answers MAPI_E_NOT_FOUND.
  ULONG n = data_.nextAttachNum++;
  auto* at = new (std::nothrow) AttachImpl(this, n, std::make_shared<AttachData>(), true);
  if (!at) return MAPI_E_NOT_ENOUGH_MEMORY;
  if (num) *num = n;
  *out = at;
  return S_OK;
}

// ---------------------------------------------------------------- folder
HRESULT OpenInStore(const std::shared_ptr<StoreDb>& db, ULONG cb, LPENTRYID eid, ULONG flags, ULONG* type,
                    LPUNKNOWN* out);

// A live view of a stored folder, with no separate save step for its properties. Props() reloads
// bag_, parent_ and deleted_ from the store, a change is made in the returned bag, and OnChanged
// writes that bag back at once. OnChanged therefore depends on a Props() call having gone before
// it.
class FolderImpl : public PropBase<IMAPIFolder> {
 public:
  FolderImpl(std::shared_ptr<StoreDb> db, int64_t id, bool modify) : db_(std::move(db)), id_(id), modify_(modify) {}
  bool Supports(REFIID r) override { return r == IID_IMAPIFolder || r == IID_IMAPIContainer || r == IID_IMAPIProp; }
  const char* Iface() override { return "IMAPIFolder"; }
  StoreDb* Names() override { return db_.get(); }
  bool ReadOnly() override { return !modify_; }
  bool IsComputed(ULONG id) override {
    return IsStandardComputed(id) || id == PROP_ID(PR_FOLDER_TYPE) || id == PROP_ID(PR_LOCAL_COMMIT_TIME_MAX);
  }

  PropBag& Props() override {
    // Always the stored state: another process may have renamed the folder.
    DbObject o;
    if (db_->Load(id_, o)) {
      bag_ = std::move(o.props);
      parent_ = o.parent;
      deleted_ = false;
    } else {
      // The bag keeps its last content when the folder is gone, so callers must look at deleted_;
      // Gather and OnChanged do.
      deleted_ = true;
    }
    return bag_;
  }
  HRESULT Gather(PropBag& c) override {
    // Called for what it sets, not for its result: parent_ and deleted_ must be current before
    // they are used below.
    Props();
    if (deleted_) return MAPI_E_OBJECT_DELETED;
    DbObject o;
    o.id = id_;
    o.kind = MAPI_FOLDER;
    o.parent = parent_;
    FolderRowProps(*db_, o, c, Wanted(PR_SUBFOLDERS));
    // The counts and the commit time each cost a query of the store, so they are worked out just
    // when the request wants them.
    if (Wanted(PR_CONTENT_COUNT)) c[PROP_ID(PR_CONTENT_COUNT)] = Value::Long((LONG)db_->Count(id_, MAPI_MESSAGE));
    if (Wanted(PR_CONTENT_UNREAD))
      c[PROP_ID(PR_CONTENT_UNREAD)] = Value::Long((LONG)db_->Count(id_, MAPI_MESSAGE, true));
    if (Wanted(PR_LOCAL_COMMIT_TIME_MAX))
      c[PROP_ID(PR_LOCAL_COMMIT_TIME_MAX)] = Value::Time(db_->LastCommitTime(id_));
    return S_OK;
  }
  HRESULT OnChanged() override {
    if (deleted_) return MAPI_E_OBJECT_DELETED;
    auto it = bag_.find(PROP_ID(PR_DISPLAY_NAME_W));
    // The root folder is exempt from the name check. For others the folder's own id is passed
    // along, so that keeping its present name is no collision.
    if (it != bag_.end() && id_ != StoreDb::kRootFolder) {
      if (db_->FolderNamed(parent_, it->second.s, id_)) return MAPI_E_COLLISION;
    }
    DbObject p;
    // The write names the folder, its parent and its grandparent. If the parent cannot be loaded,
    // its own id stands in and is simply named twice.
    int64_t grand = db_->Load(parent_, p) ? p.parent : parent_;
    return db_->Update(id_, bag_, nullptr, {id_, parent_, grand});
  }

  // The entry ids of the objects written, moved or deleted in the folder
  // after log position `since`, and the position they bring a reader to;
  // with no list, only the position.
  HRESULT ChangesSince(int64_t since, int64_t* upto, std::vector<std::string>* entryIds) {
    std::lock_guard<std::recursive_mutex> g(db_->Mutex());
    if (!db_->IsFolder(id_)) return MAPI_E_OBJECT_DELETED;
    if (!entryIds) {
      *upto = db_->LastSeq();
      return S_OK;
    }
    std::set<int64_t> ids;
    // A false answer means the log cannot tell what changed since that position. ContentsSource
    // falls back to a full load in that case; here the caller gets MAPI_E_NOT_FOUND and must read
    // the folder afresh.
    if (!db_->ChangedObjectsSince(id_, since, upto, &ids)) return MAPI_E_NOT_FOUND;
    ids.erase(id_);  // the folder's own properties
    entryIds->reserve(ids.size());
    for (int64_t id : ids) entryIds->push_back(ObjectEntryId(db_->Uid(), id));
    return S_OK;
  }

  STDMETHODIMP GetContentsTable(ULONG flags, LPMAPITABLE* out) override {
    PW_FAULT("IMAPIFolder::GetContentsTable");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    // Associated messages are not kept, so a request for them gets an empty table and not an
    // error.
    if (flags & MAPI_ASSOCIATED) return NewTable(std::make_shared<EmptySource>(), {PR_ENTRYID}, flags, out);
    return NewTable(std::make_shared<ContentsSource>(db_, id_),
                    {PR_ENTRYID, PR_INSTANCE_KEY, PR_SUBJECT, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS,
                     PR_LAST_MODIFICATION_TIME},
                    flags, out);
  }
  STDMETHODIMP GetHierarchyTable(ULONG flags, LPMAPITABLE* out) override {
    PW_FAULT("IMAPIFolder::GetHierarchyTable");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    return NewTable(std::make_shared<HierarchySource>(db_, id_, (flags & CONVENIENT_DEPTH) != 0),
                    {PR_ENTRYID, PR_INSTANCE_KEY, PR_DISPLAY_NAME, PR_SUBFOLDERS, PR_CONTAINER_CLASS, PR_DEPTH},
                    flags, out);
  }
  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID eid, LPCIID, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    PW_FAULT("IMAPIFolder::OpenEntry");
    PW_FAULT("IMAPIContainer::OpenEntry");
    // An empty entry id opens the root folder of the store, not this folder. OpenInStore looks at
    // the size just when there is an id to parse, so the number passed with the null pointer has
    // no effect.
    if (cb == 0) return OpenInStore(db_, sizeof(ENTRYID) - 1, nullptr, flags, type, out);
    return OpenInStore(db_, cb, eid, flags, type, out);
  }
  STDMETHODIMP SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) override { return MAPI_E_NO_SUPPORT; }

  // Nothing is written yet: the new message has id 0 and lives in memory until its first save
  // inserts it into this folder. Released before that, it leaves no trace.
  STDMETHODIMP CreateMessage(LPCIID, ULONG flags, LPMESSAGE* out) override {
    PW_FAULT("IMAPIFolder::CreateMessage");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (flags & MAPI_ASSOCIATED) return MAPI_E_NO_SUPPORT;
    if (!db_->IsKnownFolder(id_)) return MAPI_E_OBJECT_DELETED;
    MsgData d;
    d.props[PROP_ID(PR_MESSAGE_FLAGS)] = Value::Long(MSGFLAG_UNSENT | MSGFLAG_READ);
    d.props[PROP_ID(PR_MESSAGE_CLASS_W)] = Value::Str8("IPM.Note");
    auto* m = new (std::nothrow) MessageImpl(db_, id_, 0, std::move(d), true);
    if (!m) return MAPI_E_NOT_ENOUGH_MEMORY;
    *out = m;
    return S_OK;
  }

  STDMETHODIMP CopyMessages(LPENTRYLIST list, LPCIID, LPVOID dest, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    PW_FAULT("IMAPIFolder::CopyMessages");
    if (!ValidEntryList(list) || !dest) return MAPI_E_INVALID_PARAMETER;
    IMAPIFolder* destFolder = nullptr;
    if (FAILED(static_cast<IUnknown*>(dest)->QueryInterface(IID_IMAPIFolder, (void**)&destFolder)))
      return MAPI_E_INVALID_PARAMETER;
    // Takes over the reference that QueryInterface gave, so the destination is released on each
    // return below.
    Ref<IMAPIFolder> destRef(destFolder, false);
    auto* d = dynamic_cast<FolderImpl*>(destFolder);
    bool partial = false;
    for (ULONG k = 0; k < list->cValues; ++k) {
      std::string uid;
      int64_t id;
      DbObject o;
      std::string extra;
      // An item that is malformed, from another store, gone or not a message of this folder is
      // skipped and makes the result partial. A failing copy or delete, by contrast, ends the call
      // at once, and the items already done stay done.
      if (!ParseObjectEntryId(list->lpbin[k].cb, list->lpbin[k].lpb, uid, id) || uid != db_->Uid() ||
          !db_->Load(id, o, &extra) || o.kind != MAPI_MESSAGE || o.parent != id_) {
        partial = true;
        continue;
      }
      HRESULT hr;
      if (d) {
        // Same layer: the stored form goes across; a moved item gets a new id.
        int64_t newId = 0;
        hr = d->db_->Insert(MAPI_MESSAGE, d->id_, o.props, &extra, &newId, {d->id_});
      } else {
        hr = CopyThroughInterfaces(o, extra, destFolder);
      }
      if (FAILED(hr)) return hr;
      // Moving is copying followed by deleting, in that order, so a failure between the two leaves
      // the message in both folders and not in neither.
      if (flags & MESSAGE_MOVE) {
        hr = db_->Delete(id, {id_});
        if (FAILED(hr)) return hr;
      }
    }
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  }

  STDMETHODIMP DeleteMessages(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    PW_FAULT("IMAPIFolder::DeleteMessages");
    if (!ValidEntryList(list)) return MAPI_E_INVALID_PARAMETER;
    if (!modify_) return MAPI_E_NO_ACCESS;
    bool partial = false;
    for (ULONG k = 0; k < list->cValues; ++k) {
      std::string uid;
      int64_t id;
      DbObject o;
      // The same test as in CopyMessages: an id naming a message in another folder, or a folder,
      // is not deleted but turns the result into a partial one.
      if (!ParseObjectEntryId(list->lpbin[k].cb, list->lpbin[k].lpb, uid, id) || uid != db_->Uid() ||
          !db_->Load(id, o) || o.kind != MAPI_MESSAGE || o.parent != id_) {
        partial = true;
        continue;
      }
      HRESULT hr = db_->Delete(id, {id_});
      if (FAILED(hr)) return hr;
    }
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  }

  STDMETHODIMP CreateFolder(ULONG type, LPTSTR name, LPTSTR, LPCIID, ULONG flags, LPMAPIFOLDER* out) override {
    PW_FAULT("IMAPIFolder::CreateFolder");
    if (!name || !out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (type == FOLDER_SEARCH) return MAPI_E_NO_SUPPORT;
    if (!modify_) return MAPI_E_NO_ACCESS;
    std::u16string wname;
    // Without MAPI_UNICODE the name is taken as UTF-8. The limits are 1024 UTF-16 units or 4096
    // bytes, depending on the form, and a name that is empty after conversion is refused.
    if (flags & MAPI_UNICODE) {
      size_t n = WcsLen((const WCHAR*)name);
      if (n > 1024) return MAPI_E_INVALID_PARAMETER;
      wname.assign((const WCHAR*)name, n);
    } else {
      if (std::strlen(name) > 4096) return MAPI_E_INVALID_PARAMETER;
      wname = Utf8ToUtf16(name);
    }
    if (wname.empty()) return MAPI_E_INVALID_PARAMETER;
    // Covers the name check and the insert together; otherwise two threads could both find the
    // name free and create it twice.
    std::lock_guard<std::recursive_mutex> dg(db_->Mutex());
    DbObject self;
    if (!db_->Load(id_, self)) return MAPI_E_OBJECT_DELETED;
    // FolderNamed gives 0 when no subfolder has the name. With OPEN_IF_EXISTS the existing folder
    // is returned, and its properties are left as they are.
    if (int64_t existing = db_->FolderNamed(id_, wname)) {
      if (!(flags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
      *out = new FolderImpl(db_, existing, true);
      return S_OK;
    }
    PropBag b;
    b[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str(wname);
    b[PROP_ID(PR_FOLDER_TYPE)] = Value::Long(FOLDER_GENERIC);
    int64_t now = NowFileTime();
    b[PROP_ID(PR_CREATION_TIME)] = Value::Time(now);
    b[PROP_ID(PR_LAST_MODIFICATION_TIME)] = Value::Time(now);
    // A new folder inherits its parent's class, as the mail client does.
    auto cls = self.props.find(PROP_ID(PR_CONTAINER_CLASS_W));
    if (cls != self.props.end()) b[PROP_ID(PR_CONTAINER_CLASS_W)] = cls->second;
    int64_t id = 0;
    // The grandparent is named as well because its hierarchy table shows whether this folder has
    // subfolders, which a first subfolder turns from false to true.
    HRESULT hr = db_->Insert(MAPI_FOLDER, id_, b, nullptr, &id, {id_, self.parent});
    if (FAILED(hr)) return hr;
    *out = new (std::nothrow) FolderImpl(db_, id, true);
    return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
  }

  STDMETHODIMP CopyFolder(ULONG cb, LPENTRYID eid, LPCIID, LPVOID dest, LPTSTR newName, ULONG_PTR, LPMAPIPROGRESS,
                          ULONG flags) override {
    PW_FAULT("IMAPIFolder::CopyFolder");
    if (!dest) return MAPI_E_INVALID_PARAMETER;
    std::string uid;
    int64_t id;
    if (!ParseObjectEntryId(cb, eid, uid, id) || uid != db_->Uid()) return MAPI_E_INVALID_ENTRYID;
    IMAPIFolder* df = nullptr;
    if (FAILED(static_cast<IUnknown*>(dest)->QueryInterface(IID_IMAPIFolder, (void**)&df))) return MAPI_E_INVALID_PARAMETER;
    Ref<IMAPIFolder> destRef(df, false);
    auto* d = dynamic_cast<FolderImpl*>(df);
    if (!d || d->db_ != db_) return MAPI_E_NO_SUPPORT;  // across stores: not offered
    std::lock_guard<std::recursive_mutex> dg(db_->Mutex());
    DbObject o;
    if (!db_->Load(id, o) || o.kind != MAPI_FOLDER || o.parent != id_) return MAPI_E_NOT_FOUND;
    // A folder cannot go below itself.
    for (int64_t p = d->id_, guard = 0; guard < 256; ++guard) {
      // Climbs from the destination to the root looking for the folder itself. Putting 20 below
      // 35, where 35 lies in 30 and 30 in 20, visits 35, 30 and 20 and is refused. Copies need the
      // test too: CopyTree would otherwise meet its own new folder among the children and go on
      // copying it.
      if (p == id) return MAPI_E_FOLDER_CYCLE;
      DbObject po;
      // The climb ends at an object that cannot be loaded or is its own parent; the guard ends it
      // after 256 steps if the links form a longer ring.
      if (!db_->Load(p, po) || po.parent == p) break;
      p = po.parent;
    }
    std::u16string name = o.props[PROP_ID(PR_DISPLAY_NAME_W)].s;
    if (newName) name = (flags & MAPI_UNICODE) ? std::u16string((const WCHAR*)newName) : Utf8ToUtf16(newName);
    // The folder's own id is left out of the search, so moving it within the same parent does not
    // collide with itself.
    if (db_->FolderNamed(d->id_, name, id)) return MAPI_E_COLLISION;
    DbObject destObj;
    db_->Load(d->id_, destObj);
    if (flags & FOLDER_MOVE) {
      // The folder keeps its entry id; only its parent (and name) change.
      o.props[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str(name);
      return db_->Move(id, d->id_, o.props, {id_, o.parent, d->id_, destObj.parent});
    }
    int64_t newId = 0;
    return CopyTree(id, d->id_, name, (flags & COPY_SUBFOLDERS) != 0, &newId);
  }

  STDMETHODIMP DeleteFolder(ULONG cb, LPENTRYID eid, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    PW_FAULT("IMAPIFolder::DeleteFolder");
    std::string uid;
    int64_t id;
    if (!ParseObjectEntryId(cb, eid, uid, id) || uid != db_->Uid()) return MAPI_E_INVALID_ENTRYID;
    std::lock_guard<std::recursive_mutex> dg(db_->Mutex());
    DbObject o;
    if (!db_->Load(id, o) || o.kind != MAPI_FOLDER || o.parent != id_) return MAPI_E_NOT_FOUND;
    // Without the matching flag a folder that still has content is refused and nothing is deleted.
    // Subfolders are tested first, so a folder holding both kinds reports MAPI_E_HAS_FOLDERS. The
    // lock keeps other threads from adding content between these tests and the delete.
    if (!(flags & DEL_FOLDERS) && db_->HasChildren(id, MAPI_FOLDER)) return MAPI_E_HAS_FOLDERS;
    if (!(flags & DEL_MESSAGES) && db_->HasChildren(id, MAPI_MESSAGE)) return MAPI_E_HAS_MESSAGES;
    DbObject self;
    db_->Load(id_, self);
    return db_->Delete(id, {id, id_, self.parent});
  }

  STDMETHODIMP SetReadFlags(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    PW_FAULT("IMAPIFolder::SetReadFlags");
    std::vector<int64_t> ids;
    // A null list means every message of the folder, while an empty list means none. Entry ids
    // that do not parse or belong to another store are dropped here without a sign in the result.
    if (list) {
      if (!ValidEntryList(list)) return MAPI_E_INVALID_PARAMETER;
      for (ULONG k = 0; k < list->cValues; ++k) {
        std::string uid;
        int64_t id;
        if (ParseObjectEntryId(list->lpbin[k].cb, list->lpbin[k].lpb, uid, id) && uid == db_->Uid()) ids.push_back(id);
      }
    } else {
      for (auto& o : db_->Children(id_, MAPI_MESSAGE)) ids.push_back(o.id);
    }
    for (int64_t id : ids) {
      DbObject o;
      // Each message is loaded again by id before it is changed. One that is gone or lies in
      // another folder is passed over, and unlike in DeleteMessages the result does not become
      // partial.
      if (!db_->Load(id, o) || o.parent != id_ || o.kind != MAPI_MESSAGE) continue;
      auto& f = o.props[PROP_ID(PR_MESSAGE_FLAGS)];
      if (f.type != PT_LONG) f = Value::Long(0);
      if (flags & CLEAR_READ_FLAG) f.i &= ~(int64_t)MSGFLAG_READ;
      else f.i |= MSGFLAG_READ;
      HRESULT hr = db_->Update(id, o.props, nullptr, {id_});
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHODIMP GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG* s) override {
    if (s) *s = 0;
    return S_OK;
  }
  STDMETHODIMP SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SaveContentsSort(LPSSortOrderSet, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    PW_FAULT("IMAPIFolder::EmptyFolder");
    for (auto& o : db_->Children(id_, MAPI_MESSAGE)) db_->Delete(o.id, {id_});
    for (auto& o : db_->Children(id_, MAPI_FOLDER)) db_->Delete(o.id, {id_, o.id});
    return S_OK;
  }

 private:
  // A table source without rows; its generation stays fixed because there is nothing that could
  // change.
  class EmptySource : public TableSource {
   public:
    int64_t Generation() override { return 0; }
    HRESULT Load(const PropIdList&, const RowSink&) override { return S_OK; }
  };

  // Copies the folder itself, then its messages, then its subfolders by recursion. The folder must
  // be inserted first, since *newId is the parent of all that follows. Except for the name, the
  // properties go over as stored, times included. A failure stops the copy and leaves what was
  // already inserted.
  HRESULT CopyTree(int64_t src, int64_t destParent, const std::u16string& name, bool subfolders, int64_t* newId) {
    DbObject o;
    if (!db_->Load(src, o)) return MAPI_E_NOT_FOUND;
    o.props[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str(name);
    DbObject dp;
    db_->Load(destParent, dp);
    HRESULT hr = db_->Insert(MAPI_FOLDER, destParent, o.props, nullptr, newId, {destParent, dp.parent});
    if (FAILED(hr)) return hr;
    for (auto& m : db_->Children(src, MAPI_MESSAGE)) {
      DbObject full;
      std::string extra;
      // The child list serves for the ids; the message is loaded again to get its stored parts in
      // `extra`, which are inserted in the same form without being decoded.
      if (!db_->Load(m.id, full, &extra)) continue;
      int64_t mid;
      hr = db_->Insert(MAPI_MESSAGE, *newId, full.props, &extra, &mid, {*newId});
      if (FAILED(hr)) return hr;
    }
    if (subfolders) {
      for (auto& f : db_->Children(src, MAPI_FOLDER)) {
        int64_t sub;
        hr = CopyTree(f.id, *newId, f.props[PROP_ID(PR_DISPLAY_NAME_W)].s, true, &sub);
        if (FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }

  // A destination of another implementation: build the message through its interfaces.
  HRESULT CopyThroughInterfaces(const DbObject& o, const std::string& extra, IMAPIFolder* dest) {
    MsgData d;
    d.props = o.props;
    // The stored parts are decoded here because a foreign folder cannot take them in the store's
    // own form.
    if (!DeserializeExtra(extra, d)) return MAPI_E_CORRUPT_DATA;
    // A read-only message over the copied data, not added to any folder, that serves as the source
    // for PwCopyTo. It carries the original's id and folder, so it presents the original's entry
    // id.
    Ref<MessageImpl> src(new MessageImpl(db_, id_, o.id, std::move(d), false), false);
    LPMESSAGE m = nullptr;
    HRESULT hr = dest->CreateMessage(nullptr, 0, &m);
    if (FAILED(hr)) return hr;
    Ref<IMessage> mref(m, false);
    hr = PwCopyTo(src.get(), 0, nullptr, nullptr, &IID_IMessage, m, 0, nullptr);
    if (FAILED(hr)) return hr;
    // The copy counts once the destination has saved it; on an earlier error the new message is
    // released unsaved.
    return m->SaveChanges(0);
  }

  std::shared_ptr<StoreDb> db_;
  int64_t id_;
  bool modify_;
  // The properties as last loaded by Props(); empty until its first call.
  PropBag bag_;
  int64_t parent_ = 0;
  bool deleted_ = false;
};

// The common way to open a folder or message for both the store and the folder object. A null
// entry id stands for the root folder, and `cb` is then ignored. An id that does not parse is
// invalid, while a well-formed one of another store is merely not found.
HRESULT OpenInStore(const std::shared_ptr<StoreDb>& db, ULONG cb, LPENTRYID eid, ULONG flags, ULONG* type,
                    LPUNKNOWN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  int64_t id = StoreDb::kRootFolder;
  if (eid) {
    std::string uid;
    if (!ParseObjectEntryId(cb, eid, uid, id)) return MAPI_E_INVALID_ENTRYID;
    if (uid != db->Uid()) return MAPI_E_NOT_FOUND;
  }
  // The object and its parts as of one write: nobody writes between the two reads.
  std::lock_guard<std::recursive_mutex> g(db->Mutex());
  DbObject o;
  MsgData d;
  // The store's own property object shares the id space but is neither folder nor message; it is
  // reached through MsgStoreImpl.
  if (id == StoreDb::kStoreObject) return MAPI_E_NOT_FOUND;
  HRESULT loaded = db->LoadWithParts(id, o, d);
  if (FAILED(loaded)) return loaded;
  // Without either flag the object opens read-only; it does not fail, and later changes to it are
  // refused.
  bool modify = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
  if (o.kind == MAPI_FOLDER) {
    auto* f = new (std::nothrow) FolderImpl(db, id, modify);
    if (!f) return MAPI_E_NOT_ENOUGH_MEMORY;
    *out = static_cast<IMAPIFolder*>(f);
  } else {
    // The load puts the properties into `o` and the other parts into `d`; MessageImpl expects them
    // together.
    d.props = std::move(o.props);
    auto* m = new (std::nothrow) MessageImpl(db, o.parent, id, std::move(d), modify);
    if (!m) return MAPI_E_NOT_ENOUGH_MEMORY;
    *out = static_cast<IMessage*>(m);
  }
  if (type) *type = o.kind;
  return S_OK;
}

// ---------------------------------------------------------------- message store
class MsgStoreImpl : public PropBase<IMsgStore> {
 public:
  MsgStoreImpl(std::shared_ptr<StoreDb> db, StoreInfo info, bool isDefault)
      : db_(std::move(db)), info_(std::move(info)), default_(isDefault) {}
  bool Supports(REFIID r) override { return r == IID_IMsgStore || r == IID_IMAPIProp; }
  const char* Iface() override { return "IMsgStore"; }
  StoreDb* Names() override { return db_.get(); }
  bool IsComputed(ULONG id) override { return IsStandardComputed(id); }
  PropBag& Props() override {
    DbObject o;
    // Reloads before each use, as FolderImpl does. If the load fails, the last known properties
    // are returned.
    if (db_->Load(StoreDb::kStoreObject, o)) bag_ = std::move(o.props);
    return bag_;
  }
  HRESULT Gather(PropBag& c) override {
    std::string eid = StoreEntryId(db_->Uid());
    c[PROP_ID(PR_ENTRYID)] = Value::Bin(eid);
    c[PROP_ID(PR_RECORD_KEY)] = Value::Bin(db_->Uid());
    c[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(db_->Uid());
    StoreComputed(*db_, c);
    c[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_STORE);
    c[PROP_ID(PR_MDB_PROVIDER)] = Value::Bin(info_.provider);
    c[PROP_ID(PR_DEFAULT_STORE)] = Value::Bool(default_);
    c[PROP_ID(PR_STORE_SUPPORT_MASK)] =
        Value::Long(STORE_ENTRYID_UNIQUE | STORE_MODIFY_OK | STORE_CREATE_OK | STORE_ATTACH_OK | STORE_MV_PROPS_OK |
                    STORE_NOTIFY_OK | STORE_RESTRICTION_OK | STORE_SORT_OK | STORE_UNICODE_OK);
    c[PROP_ID(PR_VALID_FOLDER_MASK)] = Value::Long(0x1F);
    c[PROP_ID(PR_ACCESS_LEVEL)] = Value::Long(1);
    return S_OK;
  }
  HRESULT OnChanged() override {
    // Writes at once. The list of folders touched is empty, since a change to the store's own
    // properties belongs to no folder's contents.
    return db_->Update(StoreDb::kStoreObject, bag_, nullptr, {});
  }

  STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* res) override {
    PW_FAULT("IMsgStore::CompareEntryIDs");
    if (!res) return MAPI_E_INVALID_PARAMETER;
    *res = 0;
    std::string u1, u2;
    int64_t i1, i2;
    // Both ids are tried as object ids, then both as store ids. A pair of one object id and one
    // store id fits neither test and gives MAPI_E_INVALID_ENTRYID, not an answer of unequal.
    if (ParseObjectEntryId(cb1, e1, u1, i1) && ParseObjectEntryId(cb2, e2, u2, i2)) {
      *res = (u1 == u2 && i1 == i2) ? TRUE : FALSE;
      return S_OK;
    }
    if (ParseStoreEntryId(cb1, e1, u1) && ParseStoreEntryId(cb2, e2, u2)) {
      *res = u1 == u2;
      return S_OK;
    }
    return MAPI_E_INVALID_ENTRYID;
  }
  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID eid, LPCIID, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    PW_FAULT("IMsgStore::OpenEntry");
    // Either a zero size or a null pointer asks for the root folder.
    if (cb == 0 || !eid) return OpenInStore(db_, 0, nullptr, flags, type, out);
    return OpenInStore(db_, cb, eid, flags, type, out);
  }
  STDMETHODIMP SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetReceiveFolder(LPTSTR, ULONG, ULONG* cb, LPENTRYID* eid, LPTSTR* cls) override {
    PW_FAULT("IMsgStore::GetReceiveFolder");
    if (!cb || !eid) return MAPI_E_INVALID_PARAMETER;
    *cb = 0;
    *eid = nullptr;
    if (cls) *cls = nullptr;
    // One folder receives all message classes: the class asked for is ignored and the id comes
    // from the store's metadata. If no id can be read from the value, the answer is
    // MAPI_E_NOT_FOUND.
    std::string v = db_->Meta("inbox");
    Reader r{v};
    int64_t id = (int64_t)r.U64();
    if (!r.ok) return MAPI_E_NOT_FOUND;
    std::string e = ObjectEntryId(db_->Uid(), id);
    if (MAPIAllocateBuffer((ULONG)e.size(), (void**)eid) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(*eid, e.data(), e.size());
    *cb = (ULONG)e.size();
    // The class is given back as an empty string in a buffer of its own, so the caller has two
    // buffers to free. The folder id already stands, so failing to get this one byte does not fail
    // the call.
    if (cls && MAPIAllocateBuffer(1, (void**)cls) == S_OK) (*cls)[0] = 0;
    return S_OK;
  }
  STDMETHODIMP GetReceiveFolderTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP StoreLogoff(ULONG* flags) override {
    if (flags) *flags = 0;
    return S_OK;
  }
  STDMETHODIMP AbortSubmit(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetOutgoingQueue(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetLockState(LPMESSAGE, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP FinishedMsg(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP NotifyNewMail(LPNOTIFICATION) override { return MAPI_E_NO_SUPPORT; }

 private:
  std::shared_ptr<StoreDb> db_;
  StoreInfo info_;
  bool default_;
  PropBag bag_;
};

HRESULT OpenStoreObject(const StoreInfo& info, bool isDefault, LPMDB* out) {
  HRESULT hr;
  auto db = StoreDb::Open(info.path, &hr);
  if (!db) return hr;
  // The file at the path must be the very store that `info` describes. Otherwise entry ids made
  // from info.uid would not match the ids this store gives out.
  if (db->Uid() != info.uid) return MAPI_E_CORRUPT_STORE;
  *out = new (std::nothrow) MsgStoreImpl(db, info, isDefault);
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

// ---------------------------------------------------------------- helpers
HRESULT AllocTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
  SPropTagArray* a = nullptr;
  // Room for at least one tag is asked for even when the list is empty, so the caller gets a real
  // array with cValues 0. It is MAPI memory, to be freed with MAPIFreeBuffer.
  if (MAPIAllocateBuffer((ULONG)CbNewSPropTagArray(std::max<size_t>(tags.size(), 1)), (void**)&a) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  a->cValues = (ULONG)tags.size();
  for (size_t k = 0; k < tags.size(); ++k) a->aulPropTag[k] = tags[k];
  *out = a;
  return S_OK;
}
HRESULT AllocProblems(const std::vector<SPropProblem>& probs, LPSPropProblemArray* out) {
  SPropProblemArray* a = nullptr;
  // Sized like the tag array: an empty list of problems still yields an allocated array, with
  // cProblem 0.
  if (MAPIAllocateBuffer((ULONG)CbNewSPropProblemArray(std::max<size_t>(probs.size(), 1)), (void**)&a) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  a->cProblem = (ULONG)probs.size();
  for (size_t k = 0; k < probs.size(); ++k) a->aProblem[k] = probs[k];
  *out = a;
  return S_OK;
}
bool ValidTagArray(const SPropTagArray* a) { return a && a->cValues <= 0x10000; }
// An empty list passes, with or without an array. Otherwise at most 0x100000 = 1048576 entries are
// taken, and an entry with a size must have a pointer, so the callers' loops can read lpbin[k]
// without testing it again.
bool ValidEntryList(const ENTRYLIST* l) {
  if (!l || l->cValues > 0x100000 || (l->cValues && !l->lpbin)) return false;
  for (ULONG k = 0; k < l->cValues; ++k)
    if (l->lpbin[k].cb && !l->lpbin[k].lpb) return false;
  return true;
}

}  // namespace pwmapi

// Lets a reader follow a folder: a call without `changed` gives the present position, and passing
// that as `since` later gives the objects changed after it along with a new position. `upto` is
// written just on success, so after an error the reader still has its old position.
extern "C" HRESULT MAPIGetFolderChanges(LPMAPIFOLDER folder, ULONGLONG since, ULONGLONG* upto, LPENTRYLIST* changed) {
  using namespace pwmapi;
  PW_FAULT("MAPIGetFolderChanges");
  // Log positions are signed inside, so a larger value would turn negative in the cast below.
  if (!folder || !upto || since > (ULONGLONG)INT64_MAX) return MAPI_E_INVALID_PARAMETER;
  if (changed) *changed = nullptr;
  auto* impl = dynamic_cast<FolderImpl*>(folder);
  if (!impl) return MAPI_E_NO_SUPPORT;
  int64_t last = 0;
  std::vector<std::string> ids;
  HRESULT hr = impl->ChangesSince((int64_t)since, &last, changed ? &ids : nullptr);
  if (FAILED(hr)) return hr;
  if (changed) {
    ENTRYLIST* list = nullptr;
    if (MAPIAllocateBuffer(sizeof(ENTRYLIST), (void**)&list) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
    list->cValues = 0;
    list->lpbin = nullptr;
    // The array and the ids are allocated as parts of `list`, so one MAPIFreeBuffer on it frees
    // them all, both here on failure and later for the caller. With no changes lpbin stays null
    // and cValues 0.
    if (!ids.empty() &&
        MAPIAllocateMore((ULONG)(ids.size() * sizeof(SBinary)), list, (void**)&list->lpbin) != S_OK) {
      MAPIFreeBuffer(list);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    for (const std::string& id : ids) {
      SBinary& bin = list->lpbin[list->cValues];
      if (MAPIAllocateMore((ULONG)id.size(), list, (void**)&bin.lpb) != S_OK) {
        MAPIFreeBuffer(list);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      std::memcpy(bin.lpb, id.data(), id.size());
      bin.cb = (ULONG)id.size();
      // Counted up after the entry is filled in, so cValues covers finished entries and also
      // serves as the index of the next one.
      ++list->cValues;
    }
    *changed = list;
  }
  *upto = (ULONGLONG)last;
  return S_OK;
}
