// Live tables with a cursor, columns, restriction and sort order, and the
// delivery of table notifications on the thread that initialised MAPI.
#include "Internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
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
      Refresh(true);
      snapshot_.clear();
      for (auto* r : view_) snapshot_[r->key] = r->version;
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
    HRESULT hr = Refresh(false);
    if (FAILED(hr)) return hr;
    *count = (ULONG)view_.size();
    return S_OK;
  }

  STDMETHODIMP SeekRow(BOOKMARK origin, LONG rows, LONG* sought) override {
    PW_FAULT("IMAPITable::SeekRow");
    std::lock_guard<std::recursive_mutex> g(mu_);
    HRESULT hr = Refresh(false);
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
    Refresh(false);
    cursor_ = (size_t)((uint64_t)view_.size() * std::min(num, den) / den);
    return S_OK;
  }

  STDMETHODIMP QueryPosition(ULONG* row, ULONG* num, ULONG* den) override {
    std::lock_guard<std::recursive_mutex> g(mu_);
    Refresh(false);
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
    Refresh(false);
    int64_t start = origin == BOOKMARK_BEGINNING ? 0 : origin == BOOKMARK_END ? (int64_t)view_.size() : (int64_t)cursor_;
    if (origin > BOOKMARK_END) return MAPI_E_INVALID_BOOKMARK;
    if (flags & DIR_BACKWARD) {
      for (int64_t k = start - 1; k >= 0; --k)
        if (Match(node, view_[k]->props)) { cursor_ = (size_t)k; return S_OK; }
    } else {
      for (int64_t k = start; k < (int64_t)view_.size(); ++k)
        if (Match(node, view_[k]->props)) { cursor_ = (size_t)k; return S_OK; }
    }
    return MAPI_E_NOT_FOUND;
  }

  STDMETHODIMP Restrict(LPSRestriction r, ULONG) override {
    PW_FAULT("IMAPITable::Restrict");
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!r) {
      restricted_ = false;
    } else {
      RNode node;
      if (!CompileRestriction(r, node)) return MAPI_E_TOO_COMPLEX;
      restriction_ = std::move(node);
      restricted_ = true;
    }
    Refresh(true);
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
    if (!s) {
      sort_.clear();
    } else {
      if (s->cSorts > 64 || s->cCategories > 0) return s->cCategories ? MAPI_E_NO_SUPPORT : MAPI_E_TOO_COMPLEX;
      sort_.assign(s->aSort, s->aSort + s->cSorts);
    }
    Refresh(true);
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
    HRESULT hr = Refresh(false);
    if (FAILED(hr)) return hr;
    std::vector<const TRow*> pick;
    if (count >= 0) {
      size_t end = std::min(view_.size(), cursor_ + (size_t)count);
      for (size_t k = cursor_; k < end; ++k) pick.push_back(view_[k]);
      if (!(flags & TBL_NOADVANCE)) cursor_ = end;
    } else {
      size_t n = std::min(cursor_, (size_t)(-(int64_t)count));
      for (size_t k = cursor_ - n; k < cursor_; ++k) pick.push_back(view_[k]);
      if (!(flags & TBL_NOADVANCE)) cursor_ -= n;
    }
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
  // row by row, only the rows that changed are compared.
  void Notify() {
    std::vector<std::pair<ULONG_PTR, LPMAPIADVISESINK>> sinks;
    std::vector<NOTIFICATION*> batches;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      if (sinks_.empty()) return;
      if (src_->Generation() == snapGen_ && pending_.empty() && !pendingAll_) return;
      if (FAILED(Refresh(false))) return;
      snapGen_ = gen_;
      std::vector<std::pair<ULONG, size_t>> events;  // event, view index (deletes: none)
      std::vector<std::string> deleted;
      if (pendingAll_) {
        std::map<std::string, int64_t> now;
        for (auto* r : view_) now[r->key] = r->version;
        for (auto& [k, v] : snapshot_) if (!now.count(k)) deleted.push_back(k);
        for (size_t i = 0; i < view_.size(); ++i) {
          auto it = snapshot_.find(view_[i]->key);
          if (it == snapshot_.end()) events.emplace_back(TABLE_ROW_ADDED, i);
          else if (it->second != view_[i]->version) events.emplace_back(TABLE_ROW_MODIFIED, i);
        }
        snapshot_ = std::move(now);
      } else {
        std::map<std::string, size_t> seen;  // changed rows still in view: their index
        for (size_t i = 0; i < view_.size() && seen.size() < pending_.size(); ++i)
          if (pending_.count(view_[i]->key)) seen[view_[i]->key] = i;
        for (const std::string& key : pending_) {
          auto was = snapshot_.find(key);
          auto is = seen.find(key);
          if (is == seen.end()) {
            if (was != snapshot_.end()) { deleted.push_back(key); snapshot_.erase(was); }
            continue;
          }
          const TRow* row = view_[is->second];
          if (was == snapshot_.end()) events.emplace_back(TABLE_ROW_ADDED, is->second);
          else if (was->second != row->version) events.emplace_back(TABLE_ROW_MODIFIED, is->second);
          snapshot_[key] = row->version;
        }
        std::sort(events.begin(), events.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
      }
      pending_.clear();
      pendingAll_ = false;
      size_t n = deleted.size() + events.size();
      if (n == 0) return;
      NOTIFICATION* arr = nullptr;
      if (MAPIAllocateBuffer((ULONG)(n * sizeof(NOTIFICATION)), (void**)&arr) != S_OK) return;
      std::memset(arr, 0, n * sizeof(NOTIFICATION));
      size_t k = 0;
      auto keyProp = [&](const std::string& key, SPropValue& p) {
        ToSPropValue(Value::Bin(key), PR_INSTANCE_KEY, false, arr, p);
      };
      for (auto& key : deleted) {
        arr[k].ulEventType = fnevTableModified;
        arr[k].info.tab.ulTableEvent = TABLE_ROW_DELETED;
        keyProp(key, arr[k].info.tab.propIndex);
        arr[k].info.tab.propPrior.ulPropTag = PR_NULL;
        ++k;
      }
      for (auto& [ev, i] : events) {
        arr[k].ulEventType = fnevTableModified;
        arr[k].info.tab.ulTableEvent = ev;
        keyProp(view_[i]->key, arr[k].info.tab.propIndex);
        if (i > 0) keyProp(view_[i - 1]->key, arr[k].info.tab.propPrior);
        else arr[k].info.tab.propPrior.ulPropTag = PR_NULL;
        SPropValue* vals = nullptr;
        if (MAPIAllocateMore((ULONG)(std::max<size_t>(cols_.size(), 1) * sizeof(SPropValue)), arr, (void**)&vals) ==
            S_OK) {
          FillRow(*view_[i], vals, arr);
          arr[k].info.tab.row.cValues = (ULONG)cols_.size();
          arr[k].info.tab.row.lpProps = vals;
        }
        ++k;
      }
      batches.push_back(arr);
      for (auto& s : sinks_) {
        s.second->AddRef();
        sinks.push_back(s);
      }
      notifCount_ = (ULONG)n;
    }
    // Sinks run without the table's lock: they may call back into the table.
    for (auto& s : sinks) {
      s.second->OnNotify(notifCount_, batches[0]);
      s.second->Release();
    }
    MAPIFreeBuffer(batches[0]);
  }

 private:
  // Brings the rows up to date with the source: row by row when the source
  // can name what changed since the rows were read, else all of them. A
  // forced refresh rebuilds the view (a new restriction or order).
  HRESULT Refresh(bool force) {
    int64_t g = src_->Generation();
    if (!force && loaded_ && g == gen_) return S_OK;
    std::string curKey = cursor_ < view_.size() ? view_[cursor_]->key : std::string();
    bool atEnd = loaded_ && cursor_ >= view_.size();
    bool tracking = !sinks_.empty();
    std::vector<TRow> put;
    std::vector<int64_t> dropped;
    int64_t upto = g;
    if (loaded_ && g == gen_) {
      // Nothing new: only the view is rebuilt.
    } else if (loaded_ && src_->LoadChanges(gen_, &upto, put, dropped)) {
      for (int64_t order : dropped) {
        auto it = rows_.find(order);
        if (it == rows_.end()) continue;
        if (tracking) pending_.insert(it->second.key);
        rows_.erase(it);
      }
      for (TRow& r : put) {
        if (tracking) pending_.insert(r.key);
        int64_t order = r.order;
        rows_[order] = std::move(r);
      }
      gen_ = upto;
    } else {
      std::vector<TRow> rows;
      HRESULT hr = src_->Load(rows);
      if (FAILED(hr)) return hr;
      rows_.clear();
      int64_t n = 0;
      for (auto& r : rows) {
        ++n;
        int64_t order = r.order ? r.order : n;
        rows_[order] = std::move(r);
      }
      gen_ = g;
      if (tracking) pendingAll_ = true;
    }
    loaded_ = true;
    view_.clear();
    for (auto& [order, r] : rows_)
      if (!restricted_ || Match(restriction_, r.props)) view_.push_back(&r);
    if (!sort_.empty()) {
      std::stable_sort(view_.begin(), view_.end(), [&](const TRow* a, const TRow* b) {
        for (auto& s : sort_) {
          auto ia = a->props.find(PROP_ID(s.ulPropTag));
          auto ib = b->props.find(PROP_ID(s.ulPropTag));
          int c = CompareValues(ia == a->props.end() ? nullptr : &ia->second, ib == b->props.end() ? nullptr : &ib->second);
          if (c != 0) return (s.ulOrder == TABLE_SORT_DESCEND) ? c > 0 : c < 0;
        }
        return false;
      });
    }
    // Keep the cursor on the row it was on.
    if (atEnd) {
      cursor_ = view_.size();
    } else if (!curKey.empty()) {
      for (size_t k = 0; k < view_.size(); ++k)
        if (view_[k]->key == curKey) { cursor_ = k; break; }
    }
    cursor_ = std::min(cursor_, view_.size());
    return S_OK;
  }

  void FillRow(const TRow& row, SPropValue* vals, void* parent) {
    for (size_t c = 0; c < cols_.size(); ++c) {
      ULONG tag = cols_[c];
      auto it = row.props.find(PROP_ID(tag));
      if (it == row.props.end() || PROP_ID(tag) == 0) ErrorProp(tag, MAPI_E_NOT_FOUND, vals[c]);
      else ToSPropValue(it->second, tag, unicode_, parent, vals[c]);
    }
  }

  HRESULT MakeRowSet(const std::vector<const TRow*>& pick, LPSRowSet* out) {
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
      FillRow(*pick[r], vals, vals);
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
  std::map<int64_t, TRow> rows_;  // by the source's order
  std::vector<const TRow*> view_;
  size_t cursor_ = 0;
  int64_t gen_ = -1;
  bool loaded_ = false;
  bool restricted_ = false;
  RNode restriction_;
  std::vector<SSortOrder> sort_;
  std::vector<std::pair<ULONG_PTR, LPMAPIADVISESINK>> sinks_;
  ULONG_PTR nextConn_ = 0;
  std::map<std::string, int64_t> snapshot_;
  int64_t snapGen_ = -1;
  std::set<std::string> pending_;  // rows changed since the sinks were last told
  bool pendingAll_ = false;        // the rows were read anew: compare them all
  ULONG notifCount_ = 0;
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
