// Live tables with a cursor, columns, restriction and sort order, and the
// delivery of table notifications on the thread that initialised MAPI.
#include "Internal.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace pwmapi {

class TableImpl : public ComBase<IMAPITable> {
 public:
  TableImpl(std::shared_ptr<TableSource> src, std::vector<ULONG> cols, ULONG flags)
      : src_(std::move(src)), cols_(std::move(cols)), unicode_((flags & MAPI_UNICODE) != 0) {}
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
      for (auto& [order, r] : rows_) r.seen = -1;
      for (const TRow* r : view_) Own(r).seen = r->version;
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
    *count = (ULONG)view_.size();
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
    else if (origin == BOOKMARK_END) base = (int64_t)view_.size();
    else return MAPI_E_INVALID_BOOKMARK;
    int64_t target = std::clamp<int64_t>(base + rows, 0, (int64_t)view_.size());
    if (sought) *sought = (LONG)(target - base);
    cursor_ = (size_t)target;
    return S_OK;
  }

  STDMETHODIMP SeekRowApprox(ULONG num, ULONG den) override {
    if (den == 0) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    Refresh();
    cursor_ = (size_t)((uint64_t)view_.size() * std::min(num, den) / den);
    return S_OK;
  }

  STDMETHODIMP QueryPosition(ULONG* row, ULONG* num, ULONG* den) override {
    std::lock_guard<std::recursive_mutex> g(mu_);
    Refresh();
    if (row) *row = (ULONG)cursor_;
    if (num) *num = (ULONG)cursor_;
    if (den) *den = (ULONG)std::max<size_t>(view_.size(), 1);
    return S_OK;
  }

  STDMETHODIMP FindRow(LPSRestriction r, BOOKMARK origin, ULONG flags) override {
    PW_FAULT("IMAPITable::FindRow");
    RNode node;
    if (!CompileRestriction(r, node)) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    AddTags(node, sought_);
    Refresh();
    int64_t start = origin == BOOKMARK_BEGINNING ? 0 : origin == BOOKMARK_END ? (int64_t)view_.size() : (int64_t)cursor_;
    if (origin > BOOKMARK_END) return MAPI_E_INVALID_BOOKMARK;
    if (flags & DIR_BACKWARD) {
      auto it = view_.find_by_order((size_t)start);
      for (int64_t k = start - 1; k >= 0; --k) {
        --it;
        if (Match(node, (*it)->props)) { cursor_ = (size_t)k; return S_OK; }
      }
    } else {
      auto it = view_.find_by_order((size_t)start);
      for (int64_t k = start; it != view_.end(); ++k, ++it)
        if (Match(node, (*it)->props)) { cursor_ = (size_t)k; return S_OK; }
    }
    return MAPI_E_NOT_FOUND;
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
      n = std::min(view_.size() - cursor_, (size_t)count);
      if (!(flags & TBL_NOADVANCE)) cursor_ += n;
    } else {
      n = std::min(cursor_, (size_t)(-(int64_t)count));
      from = cursor_ - n;
      if (!(flags & TBL_NOADVANCE)) cursor_ -= n;
    }
    std::vector<const TRow*> pick;
    pick.reserve(n);
    for (auto it = view_.find_by_order(from); pick.size() < n; ++it) pick.push_back(*it);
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
        const TRow* row;
      };
      std::vector<Event> events;
      std::vector<std::string> deleted;  // in key order
      if (pendingAll_) {
        size_t i = 0;
        for (auto it = view_.begin(); it != view_.end(); ++it, ++i) {
          TRow& r = Own(*it);
          if (r.seen < 0) events.push_back({TABLE_ROW_ADDED, i, &r});
          else if (r.seen != r.version) events.push_back({TABLE_ROW_MODIFIED, i, &r});
          r.seen = r.version;
        }
        // Rows the sinks know that left the view, and rows gone.
        for (auto& [order, r] : rows_)
          if (r.seen >= 0 && !InView(r)) {
            deleted.push_back(r.key);
            r.seen = -1;
          }
        for (auto& [key, seen] : gone_) deleted.push_back(key);
        gone_.clear();
        std::sort(deleted.begin(), deleted.end());
      } else {
        for (const auto& [key, order] : pending_) {
          auto at = rows_.find(order);
          TRow* row = at != rows_.end() && at->second.key == key ? &at->second : nullptr;
          int64_t was = row ? row->seen : -1;
          auto gone = gone_.find(key);
          if (gone != gone_.end()) {
            if (was < 0) was = gone->second;
            gone_.erase(gone);
          }
          if (!row || !Shown(order, key)) {
            if (was >= 0) deleted.push_back(key);
            if (row) row->seen = -1;
            continue;
          }
          size_t i = view_.order_of_key(row);
          if (was < 0) events.push_back({TABLE_ROW_ADDED, i, row});
          else if (was != row->version) events.push_back({TABLE_ROW_MODIFIED, i, row});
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
      std::vector<const TRow*> shown;
      for (const Event& e : events) shown.push_back(e.row);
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
        keyProp(e.row->key, batch[k].info.tab.propIndex);
        if (e.index > 0) keyProp((*view_.find_by_order(e.index - 1))->key, batch[k].info.tab.propPrior);
        else batch[k].info.tab.propPrior.ulPropTag = PR_NULL;
        SPropValue* vals = nullptr;
        if (MAPIAllocateMore((ULONG)(std::max<size_t>(cols_.size(), 1) * sizeof(SPropValue)), batch,
                             (void**)&vals) == S_OK) {
          FillRow(*e.row, vals, batch, fetched);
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
  // The view: the rows that pass the restriction, in the sort order, ties in
  // the source's order. A tree that knows each row's place, so that a row
  // added, changed or gone costs its own place only.
  struct ViewLess {
    const std::vector<SSortOrder>* sort;
    bool operator()(const TRow* a, const TRow* b) const {
      for (auto& s : *sort) {
        auto ia = a->props.find(PROP_ID(s.ulPropTag));
        auto ib = b->props.find(PROP_ID(s.ulPropTag));
        int c = CompareValues(ia == a->props.end() ? nullptr : &ia->second, ib == b->props.end() ? nullptr : &ib->second);
        if (c != 0) return (s.ulOrder == TABLE_SORT_DESCEND) ? c > 0 : c < 0;
      }
      return a->order < b->order;
    }
  };
  using View = __gnu_pbds::tree<const TRow*, __gnu_pbds::null_type, ViewLess, __gnu_pbds::rb_tree_tag,
                                __gnu_pbds::tree_order_statistics_node_update>;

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
  static void Keep(TRow& row, const PropIdList& keep) {
    for (auto it = row.props.begin(); it != row.props.end();)
      it = HasPropId(keep, it->first) ? std::next(it) : row.props.erase(it);
  }
  bool InView(const TRow& row) const { return !restricted_ || Match(restriction_, row.props); }
  // The view points at rows the table owns.
  static TRow& Own(const TRow* row) { return const_cast<TRow&>(*row); }
  // A row leaves the table: what its sinks were told of it is kept until
  // they are told it went (or it comes back).
  void Forget(const TRow& row) {
    if (row.seen >= 0) gone_[row.key] = row.seen;
  }
  // What the sinks were told of a row that comes (back) into the table.
  void Recall(TRow& row) {
    if (row.seen >= 0) return;
    auto it = gone_.find(row.key);
    if (it == gone_.end()) return;
    row.seen = it->second;
    gone_.erase(it);
  }
  // The row of that order and key when it is in the view.
  const TRow* Shown(int64_t order, const std::string& key) const {
    auto it = rows_.find(order);
    if (it == rows_.end() || it->second.key != key) return nullptr;
    return view_.find(&it->second) != view_.end() ? &it->second : nullptr;
  }
  void RebuildView() {
    view_.clear();
    for (auto& [order, r] : rows_)
      if (InView(r)) view_.insert(&r);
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
      for (auto& [order, r] : rows_) Keep(r, wanted);
      keep_ = wanted;
    }
    if (!reread && g == gen_ && !viewStale_) return S_OK;
    // A new restriction or order has put the cursor at the beginning.
    const TRow* cur = !viewStale_ && cursor_ < view_.size() ? *view_.find_by_order(cursor_) : nullptr;
    std::string curKey = cur ? cur->key : std::string();
    int64_t curOrder = cur ? cur->order : 0;
    bool atEnd = loaded_ && !viewStale_ && cursor_ >= view_.size();
    if (viewStale_) view_.clear();
    bool tracking = !sinks_.empty();
    bool incremental = false;
    std::vector<TRow> put;
    std::vector<int64_t> dropped;
    int64_t upto = g;
    if (!reread && (g == gen_ || src_->LoadChanges(gen_, &upto, keep_, put, dropped))) {
      incremental = true;
      for (int64_t order : dropped) {
        auto it = rows_.find(order);
        if (it == rows_.end()) continue;
        if (tracking) {
          pending_[it->second.key] = order;
          Forget(it->second);
        }
        view_.erase(&it->second);
        rows_.erase(it);
      }
      for (TRow& r : put) {
        if (tracking) pending_[r.key] = r.order;
        Keep(r, keep_);
        auto it = rows_.find(r.order);
        if (it != rows_.end()) {
          view_.erase(&it->second);  // its place may change with it
          if (it->second.key == r.key) {
            r.seen = it->second.seen;
          } else if (tracking) {
            pending_[it->second.key] = r.order;
            Forget(it->second);
          }
          it->second = std::move(r);
        } else {
          it = rows_.emplace(r.order, std::move(r)).first;
        }
        if (tracking) Recall(it->second);
        if (!viewStale_ && InView(it->second)) view_.insert(&it->second);
      }
      gen_ = upto;
    } else {
      PropIdList keep = std::move(wanted);
      // Read into a new set of rows, so that a failed read leaves the old.
      std::map<int64_t, TRow> rows;
      int64_t n = 0;
      HRESULT hr = src_->Load(keep, [&](TRow& r) {
        ++n;
        int64_t order = r.order ? r.order : n;
        r.order = order;
        Keep(r, keep);
        rows[order] = std::move(r);
      });
      if (FAILED(hr)) return hr;
      if (tracking) CarrySeen(rows);
      view_.clear();
      rows_ = std::move(rows);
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
      cursor_ = view_.size();
    } else if (!curKey.empty()) {
      // Row by row, a row keeps its order; read anew, it may not.
      if (const TRow* same = Shown(curOrder, curKey)) {
        cursor_ = view_.order_of_key(same);
      } else if (!incremental) {
        size_t k = 0;
        for (auto it = view_.begin(); it != view_.end(); ++it, ++k)
          if ((*it)->key == curKey) { cursor_ = k; break; }
      }
    }
    cursor_ = std::min(cursor_, view_.size());
    return S_OK;
  }

  // What the sinks were told of the old rows goes to the rows read anew of
  // the same key: matched by order first (a row keeps its order and key),
  // the rest by key. Old rows not read again are gone.
  void CarrySeen(std::map<int64_t, TRow>& rows) {
    std::vector<TRow*> unmatched;
    auto old = rows_.begin();
    for (auto& [order, r] : rows) {
      while (old != rows_.end() && old->first < order) Forget((old++)->second);
      if (old != rows_.end() && old->first == order && old->second.key == r.key) r.seen = (old++)->second.seen;
      else unmatched.push_back(&r);
    }
    for (; old != rows_.end(); ++old) Forget(old->second);
    for (TRow* r : unmatched) Recall(*r);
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
  std::map<int64_t, PropBag> FetchColumns(const std::vector<const TRow*>& rows) {
    std::map<int64_t, PropBag> out;
    PropIdList ids = ColumnsToFetch();
    if (ids.empty() || rows.empty()) return out;
    std::vector<int64_t> orders;
    orders.reserve(rows.size());
    for (const TRow* r : rows) orders.push_back(r->order);
    std::sort(orders.begin(), orders.end());
    if (FAILED(src_->FetchColumns(orders, ids, out))) out.clear();
    return out;
  }

  void FillRow(const TRow& row, SPropValue* vals, void* parent, const std::map<int64_t, PropBag>& fetched) {
    Value computed;
    auto more = fetched.find(row.order);
    for (size_t c = 0; c < cols_.size(); ++c) {
      ULONG tag = cols_[c];
      auto it = row.props.find(PROP_ID(tag));
      if (it == row.props.end() && more != fetched.end()) {
        it = more->second.find(PROP_ID(tag));
        if (it == more->second.end()) it = row.props.end();
      }
      if (PROP_ID(tag) == 0) ErrorProp(tag, MAPI_E_NOT_FOUND, vals[c]);
      else if (src_->Computes(PROP_ID(tag)) && src_->Compute(row, PROP_ID(tag), computed))
        ToSPropValue(computed, tag, unicode_, parent, vals[c]);
      else if (it == row.props.end()) ErrorProp(tag, MAPI_E_NOT_FOUND, vals[c]);
      else ToSPropValue(it->second, tag, unicode_, parent, vals[c]);
    }
  }

  HRESULT MakeRowSet(const std::vector<const TRow*>& pick, LPSRowSet* out) {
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
      FillRow(*pick[r], vals, vals, fetched);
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
  PropIdList keep_;    // the properties the rows keep
  PropIdList sought_;  // the properties rows were sought by
  std::map<int64_t, TRow> rows_;  // by the source's order
  std::vector<SSortOrder> sort_;
  View view_{ViewLess{&sort_}};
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
