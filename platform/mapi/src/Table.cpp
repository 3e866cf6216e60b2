// Live tables with a cursor, columns, restriction and sort order, and the
// delivery of table notifications on the thread that initialised MAPI.
#include "Internal.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

namespace pwmapi {

class TableImpl : public ComBase<IMAPITable> {
 public:
  TableImpl(std::shared_ptr<TableSource> src, std::vector<ULONG> cols, ULONG flags)
      : src_(std::move(src)),
        cols_(std::move(cols)),
        unicode_((flags & MAPI_UNICODE) != 0),
        keysFromOrders_(src_->Computes(PROP_ID(PR_INSTANCE_KEY))) {}
  ~TableImpl() override {
    if (!sinks_.empty()) UnregisterAdvisedTable(this);
    for (auto& s : sinks_) s.second->Release();
  }

  bool Supports(REFIID riid) override { return riid == IID_IMAPITable; }

  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    if (e) *e = nullptr;
    return S_OK;
  }

  STDMETHODIMP Advise(ULONG mask, LPMAPIADVISESINK sink, ULONG_PTR* conn) override {
    PW_FAULT("IMAPITable::Advise");
    if (!sink || !conn) return MAPI_E_INVALID_PARAMETER;
    if (!(mask & fnevTableModified)) return MAPI_E_NO_SUPPORT;
    std::lock_guard<std::recursive_mutex> g(mu_);
    bool first = sinks_.empty();
    sink->AddRef();
    ULONG_PTR c = ++nextConn_;
    sinks_.emplace_back(c, sink);
    *conn = c;
    if (first) {
      Refresh();
      for (Slot& r : rows_) r.seen = -1;
      EachInView(0, [](size_t, Slot& r) {
        r.seen = r.version;
        return true;
      });
      gone_.clear();
      snapGen_ = gen_;
      pending_.clear();
      pendingAll_ = false;
      RegisterAdvisedTable(this);
    }
    return S_OK;
  }

  STDMETHODIMP Unadvise(ULONG_PTR conn) override {
    PW_FAULT("IMAPITable::Unadvise");
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->first == conn) {
        it->second->Release();
        sinks_.erase(it);
        if (sinks_.empty()) UnregisterAdvisedTable(this);
        return S_OK;
      }
    }
    return MAPI_E_NOT_FOUND;
  }

  STDMETHODIMP GetStatus(ULONG* status, ULONG* type) override {
    if (status) *status = TBLSTAT_COMPLETE;
    if (type) *type = TBLTYPE_DYNAMIC;
    return S_OK;
  }

  STDMETHODIMP SetColumns(LPSPropTagArray tags, ULONG) override {
    PW_FAULT("IMAPITable::SetColumns");
    if (!ValidTagArray(tags)) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    cols_.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    return S_OK;
  }

  STDMETHODIMP QueryColumns(ULONG, LPSPropTagArray* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    return AllocTagArray(cols_, out);
  }

  STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
    PW_FAULT("IMAPITable::GetRowCount");
    if (!count) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    HRESULT hr = Refresh();
    if (FAILED(hr)) return hr;
    *count = (ULONG)ViewSize();
    return S_OK;
  }

  STDMETHODIMP SeekRow(BOOKMARK origin, LONG rows, LONG* sought) override {
    PW_FAULT("IMAPITable::SeekRow");
    std::lock_guard<std::recursive_mutex> g(mu_);
    HRESULT hr = Refresh();
    if (FAILED(hr)) return hr;
    int64_t base;
    if (origin == BOOKMARK_BEGINNING) base = 0;
    else if (origin == BOOKMARK_CURRENT) base = (int64_t)cursor_;
    else if (origin == BOOKMARK_END) base = (int64_t)ViewSize();
    else return MAPI_E_INVALID_BOOKMARK;
    int64_t target = std::clamp<int64_t>(base + rows, 0, (int64_t)ViewSize());
    if (sought) *sought = (LONG)(target - base);
    cursor_ = (size_t)target;
    return S_OK;
  }

  STDMETHODIMP SeekRowApprox(ULONG num, ULONG den) override {
    if (den == 0) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    Refresh();
    cursor_ = (size_t)((uint64_t)ViewSize() * std::min(num, den) / den);
    return S_OK;
  }

  STDMETHODIMP QueryPosition(ULONG* row, ULONG* num, ULONG* den) override {
    std::lock_guard<std::recursive_mutex> g(mu_);
    Refresh();
    if (row) *row = (ULONG)cursor_;
    if (num) *num = (ULONG)cursor_;
    if (den) *den = (ULONG)std::max<size_t>(ViewSize(), 1);
    return S_OK;
  }

  STDMETHODIMP FindRow(LPSRestriction r, BOOKMARK origin, ULONG flags) override {
    PW_FAULT("IMAPITable::FindRow");
    RNode node;
    if (!CompileRestriction(r, node)) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    AddTags(node, sought_);
    Refresh();
    size_t start = origin == BOOKMARK_BEGINNING ? 0 : origin == BOOKMARK_END ? ViewSize() : cursor_;
    if (origin > BOOKMARK_END) return MAPI_E_INVALID_BOOKMARK;
    bool found = false;
    auto match = [&](size_t k, Slot& row) {
      if (!Match(node, PropsOf(row.order))) return true;
      cursor_ = k;
      found = true;
      return false;
    };
    if (flags & DIR_BACKWARD) EachInViewBackward(start, match);
    else EachInView(start, match);
    return found ? S_OK : MAPI_E_NOT_FOUND;
  }

  STDMETHODIMP Restrict(LPSRestriction r, ULONG) override {
    PW_FAULT("IMAPITable::Restrict");
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<std::string> entryIds;
    bool byEntryId = false;
    if (!r) {
      restricted_ = false;
    } else {
      RNode node;
      if (!CompileRestriction(r, node)) return MAPI_E_TOO_COMPLEX;
      restriction_ = std::move(node);
      restricted_ = true;
      byEntryId = EntryIdsOnly(restriction_, entryIds);
    }
    // Rows asked for by entry id: the source may read just those.
    if (src_->Narrow(byEntryId ? &entryIds : nullptr)) loaded_ = false;
    viewStale_ = true;
    cursor_ = 0;  // a new restriction or order starts at the beginning
    return S_OK;
  }

  STDMETHODIMP CreateBookmark(BOOKMARK* bk) override {
    if (!bk) return MAPI_E_INVALID_PARAMETER;
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP FreeBookmark(BOOKMARK) override { return MAPI_E_NO_SUPPORT; }

  STDMETHODIMP SortTable(LPSSortOrderSet s, ULONG) override {
    PW_FAULT("IMAPITable::SortTable");
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (s && (s->cSorts > 64 || s->cCategories > 0)) return s->cCategories ? MAPI_E_NO_SUPPORT : MAPI_E_TOO_COMPLEX;
    view_.clear();  // ordered by the old sort order: emptied before it changes
    if (!s) sort_.clear();
    else sort_.assign(s->aSort, s->aSort + s->cSorts);
    viewStale_ = true;
    cursor_ = 0;  // a new restriction or order starts at the beginning
    return S_OK;
  }

  STDMETHODIMP QuerySortOrder(LPSSortOrderSet* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    SSortOrderSet* s = nullptr;
    if (MAPIAllocateBuffer((ULONG)CbNewSSortOrderSet(std::max<size_t>(sort_.size(), 1)), (void**)&s) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    s->cSorts = (ULONG)sort_.size();
    s->cCategories = s->cExpanded = 0;
    for (size_t k = 0; k < sort_.size(); ++k) s->aSort[k] = sort_[k];
    *out = s;
    return S_OK;
  }

  STDMETHODIMP QueryRows(LONG count, ULONG flags, LPSRowSet* out) override {
    PW_FAULT("IMAPITable::QueryRows");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> g(mu_);
    HRESULT hr = Refresh();
    if (FAILED(hr)) return hr;
    size_t from, n;
    if (count >= 0) {
      from = cursor_;
      n = std::min(ViewSize() - cursor_, (size_t)count);
      if (!(flags & TBL_NOADVANCE)) cursor_ += n;
    } else {
      n = std::min(cursor_, (size_t)(-(int64_t)count));
      from = cursor_ - n;
      if (!(flags & TBL_NOADVANCE)) cursor_ -= n;
    }
    std::vector<int64_t> pick;
    pick.reserve(n);
    EachInView(from, [&](size_t, Slot& row) {
      if (pick.size() == n) return false;
      pick.push_back(row.order);
      return true;
    });
    return MakeRowSet(pick, out);
  }

  STDMETHODIMP Abort() override { return S_OK; }
  STDMETHODIMP ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP WaitForCompletion(ULONG, ULONG, ULONG* status) override {
    if (status) *status = TBLSTAT_COMPLETE;
    return S_OK;
  }
  STDMETHODIMP GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override { return MAPI_E_NO_SUPPORT; }

  // A reference unless the table is already on its way out.
  bool TryAddRef() {
    ULONG r = refs_.load();
    while (r != 0)
      if (refs_.compare_exchange_weak(r, r + 1)) return true;
    return false;
  }
  int64_t SourceGeneration() { return src_->Generation(); }

  // Compares the rows with what the sinks last saw and tells them. Called on
  // the thread that initialised MAPI. When the rows were brought up to date
  // row by row, only the rows that changed are compared, each found in the
  // view by its place (so a change costs the rows it touches, not the
  // table); after the rows were read anew, all of them.
  void Notify() {
    std::vector<std::pair<ULONG_PTR, LPMAPIADVISESINK>> sinks;
    NOTIFICATION* batch = nullptr;
    ULONG count = 0;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      if (sinks_.empty()) return;
      if (src_->Generation() == snapGen_ && pending_.empty() && !pendingAll_) return;
      if (FAILED(Refresh())) return;
      snapGen_ = gen_;
      struct Event {
        ULONG type;
        size_t index;  // in the view
        int64_t order;
      };
      std::vector<Event> events;
      std::vector<std::string> deleted;  // in key order
      if (pendingAll_) {
        EachInView(0, [&](size_t i, Slot& r) {
          if (r.seen < 0) events.push_back({TABLE_ROW_ADDED, i, r.order});
          else if (r.seen != r.version) events.push_back({TABLE_ROW_MODIFIED, i, r.order});
          r.seen = r.version;
          return true;
        });
        // Rows the sinks know that left the view, and rows gone.
        if (restricted_)
          for (Slot& r : rows_)
            if (r.seen >= 0 && !InView(r.order)) {
              deleted.push_back(KeyOf(r.order));
              r.seen = -1;
            }
        for (auto& [key, seen] : gone_) deleted.push_back(key);
        gone_.clear();
        std::sort(deleted.begin(), deleted.end());
      } else {
        for (const auto& [key, order] : pending_) {
          Slot* row = FindSlot(order);
          if (row && KeyOf(order) != key) row = nullptr;
          int64_t was = row ? row->seen : -1;
          auto gone = gone_.find(key);
          if (gone != gone_.end()) {
            if (was < 0) was = gone->second;
            gone_.erase(gone);
          }
          size_t i = row ? PlaceOf(order) : kNowhere;
          if (i == kNowhere) {
            if (was >= 0) deleted.push_back(key);
            if (row) row->seen = -1;
            continue;
          }
          if (was < 0) events.push_back({TABLE_ROW_ADDED, i, order});
          else if (was != row->version) events.push_back({TABLE_ROW_MODIFIED, i, order});
          row->seen = row->version;
        }
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.index < b.index; });
      }
      pending_.clear();
      pendingAll_ = false;
      size_t n = deleted.size() + events.size();
      if (n == 0) return;
      if (MAPIAllocateBuffer((ULONG)(n * sizeof(NOTIFICATION)), (void**)&batch) != S_OK) return;
      std::memset(batch, 0, n * sizeof(NOTIFICATION));
      size_t k = 0;
      std::vector<int64_t> shown;
      shown.reserve(events.size());
      for (const Event& e : events) shown.push_back(e.order);
      std::map<int64_t, PropBag> fetched = FetchColumns(shown);
      auto keyProp = [&](const std::string& key, SPropValue& p) {
        ToSPropValue(Value::Bin(key), PR_INSTANCE_KEY, false, batch, p);
      };
      for (auto& key : deleted) {
        batch[k].ulEventType = fnevTableModified;
        batch[k].info.tab.ulTableEvent = TABLE_ROW_DELETED;
        keyProp(key, batch[k].info.tab.propIndex);
        batch[k].info.tab.propPrior.ulPropTag = PR_NULL;
        ++k;
      }
      for (const Event& e : events) {
        batch[k].ulEventType = fnevTableModified;
        batch[k].info.tab.ulTableEvent = e.type;
        keyProp(KeyOf(e.order), batch[k].info.tab.propIndex);
        if (e.index > 0) keyProp(KeyOf(ViewAt(e.index - 1)), batch[k].info.tab.propPrior);
        else batch[k].info.tab.propPrior.ulPropTag = PR_NULL;
        SPropValue* vals = nullptr;
        if (MAPIAllocateMore((ULONG)(std::max<size_t>(cols_.size(), 1) * sizeof(SPropValue)), batch,
                             (void**)&vals) == S_OK) {
          FillRow(e.order, vals, batch, fetched);
          batch[k].info.tab.row.cValues = (ULONG)cols_.size();
          batch[k].info.tab.row.lpProps = vals;
        }
        ++k;
      }
      for (auto& s : sinks_) {
        s.second->AddRef();
        sinks.push_back(s);
      }
      count = (ULONG)n;
    }
    // Sinks run without the table's lock: they may call back into the table.
    for (auto& s : sinks) {
      s.second->OnNotify(count, batch);
      s.second->Release();
    }
    MAPIFreeBuffer(batch);
  }

 private:
  // A row as the table holds it: its order, its version and what its sinks
  // were told of it. A watched folder's table has a row for each of its
  // items, so that is all most rows hold (24 bytes); the properties a row
  // keeps, and its key where the source does not work it out from the
  // order, lie beside the rows (`extras_`).
  struct Slot {
    int64_t order;
    int64_t version;
    // The version its sinks were last told of; -1 when they were not told
    // of the row (or were told it went).
    int64_t seen;
  };
  struct Extra {
    RowProps props;
    std::string key;
    bool keyed = false;  // the row's own key; else the one worked out from its order
  };
  using Extras = std::unordered_map<int64_t, Extra>;
  static constexpr size_t kNowhere = (size_t)-1;

  // The view: the rows that pass the restriction, in the sort order, ties in
  // the source's order. Without either, the view is the rows themselves;
  // with one, a tree of their orders that knows each row's place, so that a
  // row added, changed or gone costs its own place only.
  struct ViewLess {
    const TableImpl* table;
    bool operator()(int64_t a, int64_t b) const {
      if (!table->sort_.empty()) {
        const PropBag& pa = table->PropsOf(a);
        const PropBag& pb = table->PropsOf(b);
        for (auto& s : table->sort_) {
          auto ia = pa.find(PROP_ID(s.ulPropTag));
          auto ib = pb.find(PROP_ID(s.ulPropTag));
          int c = CompareValues(ia == pa.end() ? nullptr : &ia->second, ib == pb.end() ? nullptr : &ib->second);
          if (c != 0) return (s.ulOrder == TABLE_SORT_DESCEND) ? c > 0 : c < 0;
        }
      }
      return a < b;
    }
  };
  using View = __gnu_pbds::tree<int64_t, __gnu_pbds::null_type, ViewLess, __gnu_pbds::rb_tree_tag,
                                __gnu_pbds::tree_order_statistics_node_update>;

  bool Plain() const { return sort_.empty() && !restricted_; }
  size_t ViewSize() const { return Plain() ? rows_.size() : view_.size(); }
  int64_t ViewAt(size_t i) const { return Plain() ? rows_[i].order : *view_.find_by_order(i); }
  // The row's place in the view; kNowhere when it is not in it.
  size_t PlaceOf(int64_t order) const {
    if (Plain()) {
      auto it = LowerBound(rows_, order);
      return it != rows_.end() && it->order == order ? (size_t)(it - rows_.begin()) : kNowhere;
    }
    return view_.find(order) != view_.end() ? view_.order_of_key(order) : kNowhere;
  }
  // The view follows its rows; a row is taken out before what orders it
  // changes.
  void ViewInsert(int64_t order) {
    if (!Plain()) view_.insert(order);
  }
  void ViewErase(int64_t order) {
    if (!Plain()) view_.erase(order);
  }
  // Calls f(place, row) for the rows of the view from place `from` on, until
  // f answers false.
  template <class F>
  void EachInView(size_t from, F&& f) {
    if (Plain()) {
      for (size_t i = from; i < rows_.size(); ++i)
        if (!f(i, rows_[i])) return;
      return;
    }
    size_t i = from;
    for (auto it = view_.find_by_order(from); it != view_.end(); ++it, ++i)
      if (!f(i, *FindSlot(*it))) return;
  }
  // The same backwards, from the row before place `from`.
  template <class F>
  void EachInViewBackward(size_t from, F&& f) {
    from = std::min(from, ViewSize());
    if (Plain()) {
      for (size_t i = from; i-- > 0;)
        if (!f(i, rows_[i])) return;
      return;
    }
    auto it = view_.find_by_order(from);
    for (size_t i = from; i-- > 0;) {
      --it;
      if (!f(i, *FindSlot(*it))) return;
    }
  }

  static std::vector<Slot>::const_iterator LowerBound(const std::vector<Slot>& rows, int64_t order) {
    return std::lower_bound(rows.begin(), rows.end(), order, [](const Slot& s, int64_t o) { return s.order < o; });
  }
  Slot* FindSlot(int64_t order) {
    auto it = LowerBound(rows_, order);
    return it != rows_.end() && it->order == order ? &rows_[(size_t)(it - rows_.begin())] : nullptr;
  }
  const PropBag& PropsOf(int64_t order) const {
    static const PropBag none;
    if (extras_.empty()) return none;
    auto it = extras_.find(order);
    return it == extras_.end() ? none : it->second.props.Bag();
  }
  // The key worked out from an order; empty when the source does not.
  std::string KeyFromOrder(int64_t order) const {
    if (!keysFromOrders_) return std::string();
    TRow probe;
    probe.order = order;
    Value v;
    if (!src_->Compute(probe, PROP_ID(PR_INSTANCE_KEY), v) || v.type != PT_BINARY) return std::string();
    return std::move(v.b);
  }
  std::string KeyIn(const Extras& extras, int64_t order) const {
    auto it = extras.find(order);
    if (it != extras.end() && it->second.keyed) return it->second.key;
    return KeyFromOrder(order);
  }
  std::string KeyOf(int64_t order) const { return KeyIn(extras_, order); }
  // Takes over what a row read from the source holds beyond its slot: the
  // properties kept (already cut to them) and its key when it is not the
  // one its order gives.
  void PutExtra(Extras& extras, TRow& r) const {
    bool keyed = !keysFromOrders_ || KeyFromOrder(r.order) != r.key;
    if (r.props.empty() && !keyed) {
      extras.erase(r.order);
      return;
    }
    Extra& e = extras[r.order];
    e.props = std::move(r.props);
    e.keyed = keyed;
    if (keyed) e.key = std::move(r.key);
    else std::string().swap(e.key);
  }

  // Rows leave and join the slots in batches: one pass over the slots for
  // many, a move of those after it for each of a few. New items of a folder
  // join at its end.
  void EraseSlots(const std::vector<int64_t>& orders) {  // ascending
    if (orders.size() <= 16) {
      for (int64_t order : orders) {
        auto it = LowerBound(rows_, order);
        if (it != rows_.end() && it->order == order) rows_.erase(it);
      }
    } else {
      auto gone = orders.begin();
      auto out = rows_.begin();
      for (auto it = rows_.begin(); it != rows_.end(); ++it) {
        while (gone != orders.end() && *gone < it->order) ++gone;
        if (gone != orders.end() && *gone == it->order) continue;
        *out++ = *it;
      }
      rows_.erase(out, rows_.end());
    }
    if (rows_.capacity() > 2 * rows_.size() + 256) rows_.shrink_to_fit();
  }
  void AddSlots(std::vector<Slot>& added) {
    if (added.empty()) return;
    auto byOrder = [](const Slot& a, const Slot& b) { return a.order < b.order; };
    if (!std::is_sorted(added.begin(), added.end(), byOrder)) std::sort(added.begin(), added.end(), byOrder);
    bool after = rows_.empty() || added.front().order > rows_.back().order;
    size_t mid = rows_.size();
    rows_.insert(rows_.end(), added.begin(), added.end());
    if (!after) std::inplace_merge(rows_.begin(), rows_.begin() + (long)mid, rows_.end(), byOrder);
  }

  // The rows keep only the properties that the columns (but for those the
  // source works out when shown), the restriction, the sort order and the
  // rows sought name: a property asked for later makes the table read its
  // rows again, one no longer asked for is dropped from them.
  // The entry ids a restriction admits when it admits rows by entry id
  // alone: one equality of PR_ENTRYID, or an OR of them.
  static bool EntryIdsOnly(const RNode& node, std::vector<std::string>& out) {
    if (node.rt == RES_PROPERTY) {
      if (node.op != RELOP_EQ || node.tag1 != PR_ENTRYID || node.val.type != PT_BINARY) return false;
      out.push_back(node.val.b);
      return true;
    }
    if (node.rt != RES_OR) return false;
    for (const RNode& sub : node.subs)
      if (!EntryIdsOnly(sub, out)) return false;
    return true;
  }
  static void AddTag(ULONG tag, PropIdList& ids) {
    ULONG id = PROP_ID(tag);
    if (id && !HasPropId(ids, id)) ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
  }
  static void AddTags(const RNode& node, PropIdList& ids) {
    AddTag(node.tag1, ids);
    AddTag(node.tag2, ids);
    for (const RNode& sub : node.subs) AddTags(sub, ids);
  }
  PropIdList Wanted() const {
    PropIdList ids = sought_;
    if (!src_->FetchesColumns())
      for (ULONG tag : cols_)
        if (!src_->Computes(PROP_ID(tag))) AddTag(tag, ids);
    for (auto& o : sort_) AddTag(o.ulPropTag, ids);
    if (restricted_) AddTags(restriction_, ids);
    return ids;
  }
  static void Keep(RowProps& props, const PropIdList& keep) {
    for (auto it = props.begin(); it != props.end();)
      it = HasPropId(keep, it->first) ? std::next(it) : props.erase(it);
  }
  bool InView(int64_t order) const { return !restricted_ || Match(restriction_, PropsOf(order)); }
  // A row leaves the table: what its sinks were told of it is kept until
  // they are told it went (or it comes back).
  void Forget(const Slot& row, const std::string& key) {
    if (row.seen >= 0) gone_[key] = row.seen;
  }
  // What the sinks were told of a row that comes (back) into the table.
  void Recall(Slot& row, const std::string& key) {
    if (row.seen >= 0) return;
    auto it = gone_.find(key);
    if (it == gone_.end()) return;
    row.seen = it->second;
    gone_.erase(it);
  }
  // The place of the row of that order and key when it is in the view.
  size_t Shown(int64_t order, const std::string& key) {
    if (!FindSlot(order) || KeyOf(order) != key) return kNowhere;
    return PlaceOf(order);
  }
  void RebuildView() {
    view_.clear();
    if (Plain()) return;
    for (const Slot& r : rows_)
      if (InView(r.order)) view_.insert(r.order);
  }

  // Brings the rows up to date with the source: row by row when the source
  // can name what changed since the rows were read, else all of them (also
  // when the rows lack a property now asked for). The view follows: row by
  // row, or whole after a new restriction or sort order or a new reading.
  HRESULT Refresh() {
    int64_t g = src_->Generation();
    PropIdList wanted = Wanted();
    bool reread = !loaded_ || !std::includes(keep_.begin(), keep_.end(), wanted.begin(), wanted.end());
    if (!reread && wanted.size() < keep_.size()) {
      for (auto it = extras_.begin(); it != extras_.end();) {
        Keep(it->second.props, wanted);
        it = it->second.props.empty() && !it->second.keyed ? extras_.erase(it) : std::next(it);
      }
      keep_ = wanted;
    }
    if (!reread && g == gen_ && !viewStale_) return S_OK;
    // A new restriction or order has put the cursor at the beginning.
    bool atCursor = !viewStale_ && cursor_ < ViewSize();
    int64_t curOrder = atCursor ? ViewAt(cursor_) : 0;
    std::string curKey = atCursor ? KeyOf(curOrder) : std::string();
    bool atEnd = loaded_ && !viewStale_ && cursor_ >= ViewSize();
    if (viewStale_) view_.clear();
    bool tracking = !sinks_.empty();
    bool incremental = false;
    std::vector<TRow> put;
    std::vector<int64_t> dropped;
    int64_t upto = g;
    if (!reread && (g == gen_ || src_->LoadChanges(gen_, &upto, keep_, put, dropped))) {
      incremental = true;
      std::sort(dropped.begin(), dropped.end());
      dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
      std::vector<int64_t> gone;
      for (int64_t order : dropped) {
        Slot* row = FindSlot(order);
        if (!row) continue;
        if (tracking) {
          std::string key = KeyOf(order);
          pending_[key] = order;
          Forget(*row, key);
        }
        ViewErase(order);
        extras_.erase(order);
        gone.push_back(order);
      }
      EraseSlots(gone);
      // The slots stay where they are until the loop has ended: new rows
      // join them together after it.
      std::vector<Slot> added;
      for (TRow& r : put) {
        if (tracking) pending_[r.key] = r.order;
        Keep(r.props, keep_);
        Slot* row = FindSlot(r.order);
        if (row) {
          ViewErase(r.order);  // its place may change with it
          std::string was = KeyOf(r.order);
          int64_t seen = -1;
          if (was == r.key) {
            seen = row->seen;
          } else if (tracking) {
            pending_[was] = r.order;
            Forget(*row, was);
          }
          row->version = r.version;
          row->seen = seen;
        } else {
          added.push_back({r.order, r.version, -1});
          row = &added.back();
        }
        if (tracking) Recall(*row, r.key);
        PutExtra(extras_, r);
        if (!viewStale_ && InView(r.order)) ViewInsert(r.order);
      }
      AddSlots(added);
      gen_ = upto;
    } else {
      PropIdList keep = std::move(wanted);
      // Read into a new set of rows, so that a failed read leaves the old.
      std::vector<Slot> rows;
      Extras extras;
      bool ordered = true;
      int64_t n = 0;
      HRESULT hr = src_->Load(keep, [&](TRow& r) {
        ++n;
        int64_t order = r.order ? r.order : n;
        r.order = order;
        Keep(r.props, keep);
        if (!rows.empty() && order <= rows.back().order) ordered = false;
        rows.push_back({order, r.version, -1});
        PutExtra(extras, r);
      });
      if (FAILED(hr)) return hr;
      if (!ordered) {
        // A row read twice counts as last read.
        std::stable_sort(rows.begin(), rows.end(), [](const Slot& a, const Slot& b) { return a.order < b.order; });
        auto last = std::unique(rows.rbegin(), rows.rend(), [](const Slot& a, const Slot& b) { return a.order == b.order; });
        rows.erase(rows.begin(), last.base());
      }
      rows.shrink_to_fit();
      view_.clear();
      if (tracking) CarrySeen(rows, extras);
      rows_ = std::move(rows);
      extras_ = std::move(extras);
      keep_ = std::move(keep);
      gen_ = g;
      if (tracking) pendingAll_ = true;
      viewStale_ = true;
    }
    if (viewStale_) RebuildView();
    viewStale_ = false;
    loaded_ = true;
    // Keep the cursor on the row it was on.
    if (atEnd) {
      cursor_ = ViewSize();
    } else if (atCursor) {
      // Row by row, a row keeps its order; read anew, it may not.
      size_t same = Shown(curOrder, curKey);
      if (same != kNowhere) {
        cursor_ = same;
      } else if (!incremental) {
        EachInView(0, [&](size_t k, Slot& r) {
          if (KeyOf(r.order) != curKey) return true;
          cursor_ = k;
          return false;
        });
      }
    }
    cursor_ = std::min(cursor_, ViewSize());
    return S_OK;
  }

  // What the sinks were told of the old rows goes to the rows read anew of
  // the same key: matched by order first (a row keeps its order and key),
  // the rest by key. Old rows not read again are gone.
  void CarrySeen(std::vector<Slot>& rows, const Extras& extras) {
    // Two rows of one order have one key when neither keeps its own.
    auto sameKey = [&](int64_t order) {
      auto a = extras_.find(order);
      auto b = extras.find(order);
      bool ownA = a != extras_.end() && a->second.keyed, ownB = b != extras.end() && b->second.keyed;
      if (!ownA && !ownB) return true;
      return KeyIn(extras_, order) == KeyIn(extras, order);
    };
    std::vector<Slot*> unmatched;
    auto old = rows_.begin();
    for (Slot& r : rows) {
      for (; old != rows_.end() && old->order < r.order; ++old) Forget(*old, KeyOf(old->order));
      if (old != rows_.end() && old->order == r.order && sameKey(r.order)) r.seen = (old++)->seen;
      else unmatched.push_back(&r);
    }
    for (; old != rows_.end(); ++old) Forget(*old, KeyOf(old->order));
    for (Slot* r : unmatched) Recall(*r, KeyIn(extras, r->order));
  }

  // The columns that the rows do not keep, for a source that reads them on
  // demand.
  PropIdList ColumnsToFetch() const {
    PropIdList ids;
    if (!src_->FetchesColumns()) return ids;
    for (ULONG tag : cols_)
      if (PROP_ID(tag) && !src_->Computes(PROP_ID(tag)) && !HasPropId(keep_, PROP_ID(tag))) AddTag(tag, ids);
    return ids;
  }
  // The columns of the rows about to be handed out that they do not keep.
  std::map<int64_t, PropBag> FetchColumns(std::vector<int64_t> orders) {
    std::map<int64_t, PropBag> out;
    PropIdList ids = ColumnsToFetch();
    if (ids.empty() || orders.empty()) return out;
    std::sort(orders.begin(), orders.end());
    if (FAILED(src_->FetchColumns(orders, ids, out))) out.clear();
    return out;
  }

  void FillRow(int64_t order, SPropValue* vals, void* parent, const std::map<int64_t, PropBag>& fetched) {
    const PropBag& props = PropsOf(order);
    TRow probe;
    probe.order = order;
    if (const Slot* s = FindSlot(order)) probe.version = s->version;
    Value computed;
    auto more = fetched.find(order);
    for (size_t c = 0; c < cols_.size(); ++c) {
      ULONG tag = cols_[c];
      auto it = props.find(PROP_ID(tag));
      if (it == props.end() && more != fetched.end()) {
        it = more->second.find(PROP_ID(tag));
        if (it == more->second.end()) it = props.end();
      }
      if (PROP_ID(tag) == 0) ErrorProp(tag, MAPI_E_NOT_FOUND, vals[c]);
      else if (src_->Computes(PROP_ID(tag)) && src_->Compute(probe, PROP_ID(tag), computed))
        ToSPropValue(computed, tag, unicode_, parent, vals[c]);
      else if (it == props.end()) ErrorProp(tag, MAPI_E_NOT_FOUND, vals[c]);
      else ToSPropValue(it->second, tag, unicode_, parent, vals[c]);
    }
  }

  HRESULT MakeRowSet(const std::vector<int64_t>& pick, LPSRowSet* out) {
    std::map<int64_t, PropBag> fetched = FetchColumns(pick);
    SRowSet* rs = nullptr;
    if (MAPIAllocateBuffer((ULONG)CbNewSRowSet(std::max<size_t>(pick.size(), 1)), (void**)&rs) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    rs->cRows = 0;
    for (size_t r = 0; r < pick.size(); ++r) {
      SPropValue* vals = nullptr;
      if (MAPIAllocateBuffer((ULONG)(std::max<size_t>(cols_.size(), 1) * sizeof(SPropValue)), (void**)&vals) != S_OK) {
        FreeProws(rs);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      FillRow(pick[r], vals, vals, fetched);
      rs->aRow[r].ulAdrEntryPad = 0;
      rs->aRow[r].cValues = (ULONG)cols_.size();
      rs->aRow[r].lpProps = vals;
      rs->cRows = (ULONG)r + 1;
    }
    *out = rs;
    return S_OK;
  }

  std::recursive_mutex mu_;
  std::shared_ptr<TableSource> src_;
  std::vector<ULONG> cols_;
  bool unicode_;
  const bool keysFromOrders_;  // the source works out a row's key from its order
  PropIdList keep_;    // the properties the rows keep
  PropIdList sought_;  // the properties rows were sought by
  std::vector<Slot> rows_;  // by the source's order
  Extras extras_;           // by order: rows that keep properties or a key of their own
  std::vector<SSortOrder> sort_;
  View view_{ViewLess{this}};
  size_t cursor_ = 0;
  int64_t gen_ = -1;
  bool loaded_ = false;
  bool restricted_ = false;
  RNode restriction_;
  bool viewStale_ = false;  // the restriction or sort order changed: the view is built anew
  std::vector<std::pair<ULONG_PTR, LPMAPIADVISESINK>> sinks_;
  ULONG_PTR nextConn_ = 0;
  // Rows gone from the table since the sinks were last told that they knew
  // of: key, the version they were told of. What they know of the rows in
  // the table is each row's `seen`.
  std::map<std::string, int64_t> gone_;
  int64_t snapGen_ = -1;
  std::map<std::string, int64_t> pending_;  // rows changed since the sinks were last told: key, order
  bool pendingAll_ = false;                 // the rows were read anew: compare them all
};

HRESULT NewTable(std::shared_ptr<TableSource> src, std::vector<ULONG> defaultColumns, ULONG flags,
                 LPMAPITABLE* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = new (std::nothrow) TableImpl(std::move(src), std::move(defaultColumns), flags);
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

// ---------------------------------------------------------------- dispatch
namespace {
std::mutex g_notifyMu;
std::vector<TableImpl*> g_tables;
std::atomic<DWORD> g_initThread{0};
std::atomic<int> g_initCount{0};
LPMAPINOTIFYWAKE g_wake = nullptr;
void* g_wakeCtx = nullptr;
std::thread g_watcher;
std::atomic<bool> g_watcherStop{false};

// Another process's writes show up only in the store files: watch the
// generations of the advised tables and wake the host when one moves.
void WatcherLoop() {
  int64_t last = 0;
  while (!g_watcherStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LPMAPINOTIFYWAKE wake;
    void* ctx;
    std::vector<TableImpl*> tables;
    {
      std::lock_guard<std::mutex> g(g_notifyMu);
      wake = g_wake;
      ctx = g_wakeCtx;
      for (auto* t : g_tables)
        if (t->TryAddRef()) tables.push_back(t);
    }
    int64_t sum = 0;
    for (auto* t : tables) {
      sum = sum * 31 + t->SourceGeneration();
      t->Release();
    }
    if (wake && sum != last) wake(ctx);
    last = sum;
  }
}
}  // namespace

void RegisterAdvisedTable(TableImpl* t) {
  std::lock_guard<std::mutex> g(g_notifyMu);
  g_tables.push_back(t);
}
void UnregisterAdvisedTable(TableImpl* t) {
  std::lock_guard<std::mutex> g(g_notifyMu);
  g_tables.erase(std::remove(g_tables.begin(), g_tables.end(), t), g_tables.end());
}
void WakeNotifications() {
  LPMAPINOTIFYWAKE wake;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(g_notifyMu);
    wake = g_wake;
    ctx = g_wakeCtx;
  }
  if (wake) wake(ctx);
}
bool IsInitThread() { return g_initCount > 0 && g_initThread == GetCurrentThreadId(); }
bool MapiInitialised() { return g_initCount > 0; }

void InitNotifications() {
  DWORD expected = 0;
  g_initThread.compare_exchange_strong(expected, GetCurrentThreadId());
  ++g_initCount;
}
void UninitNotifications() {
  if (--g_initCount <= 0) {
    g_initCount = 0;
    g_initThread = 0;
  }
}
void StopWatcher() {
  g_watcherStop = true;
  if (g_watcher.joinable()) g_watcher.join();
  g_watcherStop = false;
}

}  // namespace pwmapi

using namespace pwmapi;

extern "C" HRESULT HrDispatchNotifications(ULONG) {
  PW_FAULT("HrDispatchNotifications");
  if (!IsInitThread()) return S_OK;
  std::vector<TableImpl*> tables;
  {
    std::lock_guard<std::mutex> g(g_notifyMu);
    for (auto* t : g_tables)
      if (t->TryAddRef()) tables.push_back(t);
  }
  for (auto* t : tables) {
    t->Notify();
    t->Release();
  }
  return S_OK;
}

extern "C" void MAPISetNotifyWake(LPMAPINOTIFYWAKE wake, void* context) {
  {
    std::lock_guard<std::mutex> g(g_notifyMu);
    g_wake = wake;
    g_wakeCtx = context;
  }
  if (wake && !g_watcher.joinable()) g_watcher = std::thread(WatcherLoop);
  if (!wake) StopWatcher();
}
