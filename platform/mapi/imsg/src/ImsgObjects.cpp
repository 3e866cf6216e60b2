// IMessage, IAttach and their tables over a structured storage.
//
// A message works on a model in memory: OpenIMsgOnIStg reads the storage
// into it, SaveChanges writes it back (and commits the storage). An
// attachment and an embedded message work on their own copies, which their
// SaveChanges hands to the parent, so nothing reaches the storage before the
// top-level message is saved.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "comimpl.h"
#include "ImsgModel.h"
#include "ValueStream.h"
#include "imessage.h"
#include "mapicopy.h"
#include "mapitags.h"

// The generic copy lives in the MAPI library that this one is linked into;
// without it CopyTo and CopyProps answer MAPI_E_NO_SUPPORT.
#pragma weak PwCopyTo
#pragma weak PwCopyProps

struct _MSGSESS {
  // Holds the reference that ImsgOpenIMsgSession takes on the caller's allocator and
  // ImsgCloseIMsgSession gives back; it may be null.
  LPMALLOC malloc = nullptr;
};

namespace Imsg {
namespace {

constexpr ULONG kPrInstanceKey = PR_INSTANCE_KEY;

// What a top-level message and all its parts share.
struct Ctx {
  // The three allocator functions come from the caller of ImsgOpenIMsgOnIStg. Results handed out
  // are allocated with them, so the caller can release them with its own free function.
  LPALLOCATEBUFFER allocBuf = nullptr;
  LPALLOCATEMORE allocMore = nullptr;
  LPFREEBUFFER freeBuf = nullptr;
  // One name map serves the top-level message and its embedded messages, so a property id above
  // 0x7FFF means the same name throughout. Ids added through an embedded message reach the storage
  // when the top-level message is saved.
  NameMap names;
  // Guards the models and the name map. Because embedded messages share this Ctx, a SaveChanges
  // that reaches into its parent's model is covered by the same lock.
  std::recursive_mutex mu;
};
using CtxPtr = std::shared_ptr<Ctx>;

Prop LongProp(ULONG tag, ULONG v) {
  Prop p;
  p.tag = tag;
  p.value.resize(4);
  std::memcpy(p.value.data(), &v, 4);
  return p;
}

// Copies at most four bytes into a zeroed number, so a shorter value is neither read past its end
// nor left partly undefined: the bytes 05 00 give 5, and an empty value gives 0.
ULONG LongOf(const Prop& p) {
  ULONG v = 0;
  std::memcpy(&v, p.value.data(), std::min<size_t>(4, p.value.size()));
  return v;
}

Prop BinProp(ULONG tag, const void* data, size_t n) {
  Prop p;
  p.tag = tag;
  p.value.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + n);
  return p;
}

// Returns a zeroed block, and callers build on that: counts start at 0, and pointers they do not
// fill stay null.
HRESULT Alloc(const CtxPtr& ctx, size_t size, void** out) {
  *out = nullptr;
  // Keeps the later cast to ULONG from cutting a 64-bit size down to a small one that would then
  // be overrun.
  if (size > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
  // An empty result still gets a one-byte block, so callers receive a pointer they can free and
  // need no special case for zero entries.
  SCODE sc = ctx->allocBuf(static_cast<ULONG>(size ? size : 1), out);
  if (FAILED(sc) || !*out) return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memset(*out, 0, size ? size : 1);
  return S_OK;
}

// A problem array for the failed entries, or nothing when there were none.
HRESULT GiveProblems(const CtxPtr& ctx, const std::vector<SPropProblem>& probs, LPSPropProblemArray* out) {
  // Without an out pointer the failed entries go unreported and the call still succeeds.
  if (!out) return S_OK;
  *out = nullptr;
  if (probs.empty()) return S_OK;
  void* mem = nullptr;
  // The array is allocated after the properties have been changed, so an out-of-memory result from
  // here does not mean that the changes were undone.
  HRESULT hr = Alloc(ctx, CbNewSPropProblemArray(probs.size()), &mem);
  if (FAILED(hr)) return hr;
  auto* arr = static_cast<LPSPropProblemArray>(mem);
  arr->cProblem = static_cast<ULONG>(probs.size());
  for (size_t i = 0; i < probs.size(); ++i) arr->aProblem[i] = probs[i];
  *out = arr;
  return S_OK;
}

// Fills one SPropValue from a property, or with an error value.
HRESULT FillValue(const CtxPtr& ctx, const Prop* p, ULONG wanted, SPropValue& out, void* parent, bool& missing) {
  missing = false;
  if (p) {
    HRESULT hr = ToSProp(*p, wanted, out, ctx->allocMore, parent);
    if (SUCCEEDED(hr)) return S_OK;
    if (hr == MAPI_E_NOT_ENOUGH_MEMORY) return hr;
  }
  missing = true;
  std::memset(&out, 0, sizeof(out));
  // The id is kept and just the type changes, so the caller can still tell which property failed:
  // 0x0037001F comes back as 0x0037000A.
  out.ulPropTag = CHANGE_PROP_TYPE(wanted, PT_ERROR);
  out.Value.err = MAPI_E_NOT_FOUND;
  return S_OK;
}

// ---- a snapshot table ----

class Table final : public ComObject<IMAPITable, IID_IMAPITable> {
 public:
  // The rows are taken by value, so later changes to the message do not show in a table that is
  // already open. The starting columns are kept a second time in allColumns_, which SetColumns
  // leaves alone.
  Table(CtxPtr ctx, std::vector<std::vector<Prop>> rows, std::vector<ULONG> columns)
      : ctx_(std::move(ctx)), rows_(std::move(rows)), columns_(std::move(columns)) {
    allColumns_ = columns_;
  }
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP Advise(ULONG, LPMAPIADVISESINK, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetStatus(ULONG* status, ULONG* type) override {
    if (status) *status = TBLSTAT_COMPLETE;
    if (type) *type = TBLTYPE_SNAPSHOT;
    return S_OK;
  }
  STDMETHODIMP SetColumns(LPSPropTagArray tags, ULONG) override {
    if (!tags || tags->cValues == 0) return MAPI_E_INVALID_PARAMETER;
    // Columns are not checked against the rows. One that a row does not hold comes out of
    // QueryRows as an error value in its place.
    columns_.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    return S_OK;
  }
  STDMETHODIMP QueryColumns(ULONG flags, LPSPropTagArray* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    const auto& cols = (flags & TBL_ALL_COLUMNS) ? allColumns_ : columns_;
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, CbNewSPropTagArray(cols.size()), &mem);
    if (FAILED(hr)) return hr;
    auto* arr = static_cast<LPSPropTagArray>(mem);
    arr->cValues = static_cast<ULONG>(cols.size());
    std::copy(cols.begin(), cols.end(), arr->aulPropTag);
    *out = arr;
    return S_OK;
  }
  STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
    if (!count) return MAPI_E_INVALID_PARAMETER;
    *count = static_cast<ULONG>(rows_.size());
    return S_OK;
  }
  // The base position comes from one of the three standard bookmarks (0, 1, 2) or from one made by
  // CreateBookmark, which is the row position plus 3. Bookmark 8 therefore stands for row 5, and a
  // number beyond the end position is refused.
  STDMETHODIMP SeekRow(BOOKMARK origin, LONG count, LONG* sought) override {
    LONGLONG base;
    if (origin == BOOKMARK_BEGINNING) base = 0;
    else if (origin == BOOKMARK_CURRENT) base = static_cast<LONGLONG>(pos_);
    else if (origin == BOOKMARK_END) base = static_cast<LONGLONG>(rows_.size());
    else if (origin >= 3 && origin - 3 <= rows_.size()) base = static_cast<LONGLONG>(origin - 3);
    else return MAPI_E_INVALID_BOOKMARK;
    // The sum is done in 64 bits so that a large count cannot overflow, then held within 0 and the
    // row count. With 10 rows, position 7 and count 5, target is 10 and sought reports 3.
    LONGLONG target = std::clamp<LONGLONG>(base + count, 0, static_cast<LONGLONG>(rows_.size()));
    if (sought) *sought = static_cast<LONG>(target - base);
    pos_ = static_cast<size_t>(target);
    return S_OK;
  }
  STDMETHODIMP SeekRowApprox(ULONG num, ULONG den) override {
    if (den == 0) return MAPI_E_INVALID_PARAMETER;
    // The product is formed in 64 bits before the division, and a fraction above one stops at the
    // end. With 10 rows, 1/3 gives row 3 and 5/4 gives row 10.
    pos_ = static_cast<size_t>(std::min<ULONGLONG>(rows_.size(), static_cast<ULONGLONG>(rows_.size()) * num / den));
    return S_OK;
  }
  STDMETHODIMP QueryPosition(ULONG* row, ULONG* num, ULONG* den) override {
    if (row) *row = static_cast<ULONG>(pos_);
    if (num) *num = static_cast<ULONG>(pos_);
    if (den) *den = static_cast<ULONG>(rows_.size());
    return S_OK;
  }
  STDMETHODIMP FindRow(LPSRestriction, BOOKMARK, ULONG) override { return MAPI_E_TOO_COMPLEX; }
  // A null restriction asks for the full set of rows, which is what the table already shows, so it
  // succeeds without doing anything.
  STDMETHODIMP Restrict(LPSRestriction res, ULONG) override { return res ? MAPI_E_TOO_COMPLEX : S_OK; }
  STDMETHODIMP CreateBookmark(BOOKMARK* bk) override {
    // The bookmark is the position itself, shifted past the three standard values. Nothing is
    // stored for it, which is why FreeBookmark has nothing to release.
    if (!bk) return MAPI_E_INVALID_PARAMETER;
    *bk = static_cast<BOOKMARK>(pos_ + 3);
    return S_OK;
  }
  STDMETHODIMP FreeBookmark(BOOKMARK) override { return S_OK; }
  STDMETHODIMP SortTable(LPSSortOrderSet sort, ULONG) override {
    // An empty sort order leaves the rows in the order they were built, so it can be accepted.
    return (!sort || sort->cSorts == 0) ? S_OK : MAPI_E_TOO_COMPLEX;
  }
  STDMETHODIMP QuerySortOrder(LPSSortOrderSet* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    void* mem = nullptr;
    // The zeroed block is already a complete answer: a sort order with no entries.
    HRESULT hr = Alloc(ctx_, CbNewSSortOrderSet(0), &mem);
    if (FAILED(hr)) return hr;
    *out = static_cast<LPSSortOrderSet>(mem);
    return S_OK;
  }
  STDMETHODIMP QueryRows(LONG count, ULONG flags, LPSRowSet* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // A positive count reads forward from the position and a negative one reads the rows just
    // before it, still in ascending order. At position 7, a count of -3 gives from 4 and n 3,
    // which are rows 4 to 6.
    size_t from = pos_, n = 0;
    if (count >= 0) {
      // The subtraction cannot wrap, because the position is kept at or below the row count
      // wherever it is changed.
      n = std::min<size_t>(static_cast<size_t>(count), rows_.size() - pos_);
    } else {
      // Widened before the sign is turned, since the most negative LONG has no positive
      // counterpart in its own type.
      n = std::min<size_t>(static_cast<size_t>(-static_cast<LONGLONG>(count)), pos_);
      from = pos_ - n;
    }
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, CbNewSRowSet(n), &mem);
    if (FAILED(hr)) return hr;
    auto* set = static_cast<LPSRowSet>(mem);
    for (size_t r = 0; r < n; ++r) {
      void* pm = nullptr;
      // A row gets a block of its own rather than one chained to the set, as MAPI callers free the
      // property arrays of a row set one by one.
      hr = Alloc(ctx_, columns_.size() * sizeof(SPropValue), &pm);
      if (FAILED(hr)) break;
      auto* vals = static_cast<LPSPropValue>(pm);
      set->aRow[r].lpProps = vals;
      set->aRow[r].cValues = static_cast<ULONG>(columns_.size());
      // The count is raised as soon as the row's block is in place. The cleanup below relies on it
      // to free exactly the rows allocated so far, including one that was only partly filled.
      set->cRows = static_cast<ULONG>(r + 1);
      const auto& row = rows_[from + r];
      for (size_t c = 0; SUCCEEDED(hr) && c < columns_.size(); ++c) {
        const Prop* p = nullptr;
        // Matching is by id alone, so a column may ask for another type than the stored one;
        // FillValue then passes the wanted tag on to ToSProp.
        for (const auto& x : row)
          if (PROP_ID(x.tag) == PROP_ID(columns_[c])) p = &x;
        bool missing = false;
        hr = FillValue(ctx_, p, columns_[c], vals[c], vals, missing);
      }
    }
    if (FAILED(hr)) {
      // The rows are separate blocks, so they have to go before the set that holds the pointers to
      // them.
      for (ULONG r = 0; r < set->cRows; ++r) ctx_->freeBuf(set->aRow[r].lpProps);
      ctx_->freeBuf(set);
      return hr;
    }
    // After a forward read the position is behind the last row returned; after a backward read it
    // is on the first one, so repeated negative counts walk towards the start. A failed call has
    // returned earlier and leaves it unmoved.
    if (!(flags & TBL_NOADVANCE)) pos_ = count >= 0 ? from + n : from;
    *out = set;
    return S_OK;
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

 private:
  CtxPtr ctx_;
  std::vector<std::vector<Prop>> rows_;
  std::vector<ULONG> columns_, allColumns_;
  // Stays within 0 and rows_.size(), where the latter means past the last row.
  size_t pos_ = 0;
};

// Builds the column list from the leading tags followed by the other ids found in the rows, in
// order of first appearance. An empty table thus still has its leading columns.
HRESULT MakeTable(const CtxPtr& ctx, std::vector<std::vector<Prop>> rows, std::vector<ULONG> leading,
                  LPMAPITABLE* out) {
  std::vector<ULONG> cols = leading;
  // Ids are compared without their type, so a property stored as PT_STRING8 in one row and
  // PT_UNICODE in another makes a single column, with the type that was met first.
  std::set<ULONG> seen;
  for (ULONG t : cols) seen.insert(PROP_ID(t));
  for (const auto& r : rows)
    for (const auto& p : r)
      if (seen.insert(PROP_ID(p.tag)).second) cols.push_back(p.tag);
  auto* t = new (std::nothrow) Table(ctx, std::move(rows), std::move(cols));
  if (!t) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = t;
  return S_OK;
}

// ---- properties of any object ----

template <class Base>
class PropObject : public Base {
 public:
  explicit PropObject(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  // Virtual because Release deletes the object through this class, while the real object is a
  // Message or an Attach.
  virtual ~PropObject() = default;

  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is taken from the decrement itself. Reading refs_ again would race with other
    // threads, and after the delete the member is gone.
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

  STDMETHODIMP GetLastError(HRESULT hResult, ULONG, LPMAPIERROR* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, sizeof(MAPIERROR), &mem);
    if (FAILED(hr)) return hr;
    auto* e = static_cast<LPMAPIERROR>(mem);
    char text[64];
    // The text is made from the code the caller passes in; the object keeps no record of its last
    // failure.
    std::snprintf(text, sizeof(text), "Message on storage: error 0x%08X", static_cast<unsigned>(hResult));
    void* s = nullptr;
    // If there is no memory for the text, the error structure is still returned, with its string
    // pointer null from the zeroed allocation.
    if (SUCCEEDED(ctx_->allocMore(static_cast<ULONG>(std::strlen(text) + 1), e, &s))) {
      std::memcpy(s, text, std::strlen(text) + 1);
      e->lpszError = static_cast<LPTSTR>(s);
    }
    e->ulVersion = MAPI_ERROR_VERSION;
    *out = e;
    return S_OK;
  }

  // Without a tag list the visible properties are returned under their own stored tags; with one,
  // the result has an entry per requested tag in the same order, failed ones included.
  STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* out) override {
    if (!count || !out) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    // Owns the computed properties that the pointers in the next list refer to, so it has to live
    // until the values have been filled.
    std::vector<Prop> computed;
    std::vector<const Prop*> all = Visible(computed);
    std::vector<ULONG> want;
    if (tags) {
      want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    } else {
      for (const Prop* p : all) want.push_back(p->tag);
    }
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, want.size() * sizeof(SPropValue), &mem);
    if (FAILED(hr)) return hr;
    auto* vals = static_cast<LPSPropValue>(mem);
    bool anyMissing = false;
    for (size_t i = 0; i < want.size(); ++i) {
      const Prop* p = nullptr;
      // The search runs to the end and keeps the last match. Visible puts the computed properties
      // after the bag's, so a computed value wins over a stored one with the same id.
      for (const Prop* x : all)
        if (PROP_ID(x->tag) == PROP_ID(want[i])) p = x;
      bool missing = false;
      hr = FillValue(ctx_, p, want[i], vals[i], vals, missing);
      if (FAILED(hr)) {
        // The data of the values filled so far hangs on this block and goes with it.
        ctx_->freeBuf(vals);
        return hr;
      }
      anyMissing = anyMissing || missing;
    }
    *count = static_cast<ULONG>(want.size());
    *out = vals;
    // A warning, not a failure: the array is valid, and the caller has to look for PT_ERROR
    // entries in it.
    return anyMissing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

  STDMETHODIMP GetPropList(ULONG, LPSPropTagArray* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    std::vector<Prop> computed;
    std::vector<const Prop*> all = Visible(computed);
    std::vector<ULONG> extra = ObjectTags();
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, CbNewSPropTagArray(all.size() + extra.size()), &mem);
    if (FAILED(hr)) return hr;
    auto* arr = static_cast<LPSPropTagArray>(mem);
    // The zeroed count doubles as the write index, so it is right when both loops have finished.
    // Their lengths add up to the size allocated above.
    for (const Prop* p : all) arr->aulPropTag[arr->cValues++] = p->tag;
    for (ULONG t : extra) arr->aulPropTag[arr->cValues++] = t;
    *out = arr;
    return S_OK;
  }

  // Serves three kinds of request in turn: an object such as a table or embedded message, a
  // read-only stream that uses the stored bytes directly, and a stream over a private copy for
  // writing or for a string in the other encoding.
  STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) override {
    if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    HRESULT hr = OpenObjectProperty(tag, *iid, flags, out);
    // MAPI_E_NO_SUPPORT from the hook means that the tag is not an object of this class, and the
    // stream handling below takes over. Other results, errors included, are final.
    if (hr != MAPI_E_NO_SUPPORT) return hr;
    ULONG type = PROP_TYPE(tag);
    if (*iid != IID_IStream || (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE))
      return MAPI_E_NO_SUPPORT;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    const PropBag& bag = ReadBag();
    auto it = bag.find(PROP_ID(tag));
    bool writable = (flags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
    // The type must match exactly, because the stored bytes are handed out without conversion. A
    // writer takes the copying path below, so the image's own stream is not written through.
    if (!writable && it != bag.end() && it->second.stream && PROP_TYPE(it->second.tag) == type) {
      // A value left in the image: a stream of its own over it.
      IStream* s = OpenValueStream(it->second);
      if (!s) return MAPI_E_CORRUPT_DATA;
      *out = s;
      return S_OK;
    }
    if (!writable && it != bag.end() && PROP_TYPE(it->second.tag) == type) {
      // Read where it is, with the model kept alive and unchanged meanwhile.
      if (std::shared_ptr<const void> model = KeepModel()) {
        // This shared pointer points at the value's bytes but owns the whole model, so the bytes
        // stay valid for as long as the stream exists, even if the object is released first.
        auto* s = new (std::nothrow) pwmapi::ValueStream<Bytes>(std::shared_ptr<const Bytes>(model, &it->second.value));
        if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
        *out = s;
        return S_OK;
      }
    }
    // Starts empty, and stays so when MAPI_CREATE names a property that does not exist yet.
    Bytes data;
    if (it != bag.end()) {
      ULONG stored = PROP_TYPE(it->second.tag);
      if (stored == type && it->second.stream) {
        try {
          // The value is brought into memory in full here, and it may be large; running out of
          // memory becomes a result code rather than an exception leaving a COM method.
          data.resize(static_cast<size_t>(it->second.streamSize));
        } catch (const std::bad_alloc&) {
          return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        HRESULT hr = CopyValue(it->second, data.data(), data.size());
        if (FAILED(hr)) return hr;
      } else if (stored == type) {
        data = it->second.value;
      } else if (stored == PT_STRING8 && type == PT_UNICODE) {
        // The two string types can stand in for each other: the stored UTF-8 is presented as
        // UTF-16LE here, and the other way round below. Other mismatches count as not found, even
        // with MAPI_CREATE.
        data = U16ToBytes(Utf8ToUtf16(std::string(it->second.value.begin(), it->second.value.end())));
      } else if (stored == PT_UNICODE && type == PT_STRING8) {
        std::string s = Utf16ToUtf8(BytesToU16(it->second.value));
        data.assign(s.begin(), s.end());
      } else {
        return MAPI_E_NOT_FOUND;
      }
    } else if (!(flags & MAPI_CREATE)) {
      return MAPI_E_NOT_FOUND;
    }
    // The stream works on its own bytes and hands them to the property when
    // it is let go or committed; it keeps this object alive until it is gone.
    this->AddRef();
    // Takes over the reference added just above and releases it when the last copy of the callback
    // is destroyed. That holds on the out-of-memory path too, so no separate Release is needed
    // there.
    std::shared_ptr<PropObject> self(this, [](PropObject* o) { o->Release(); });
    // Replaces the whole property, under the tag the stream was opened with. Text stored as
    // PT_STRING8 and written through a PT_UNICODE stream is a PT_UNICODE property afterwards.
    auto commit = [self, tag](Bytes&& d) {
      std::lock_guard<std::recursive_mutex> lk(self->ctx_->mu);
      Prop p;
      p.tag = tag;
      p.value = std::move(d);
      // Strings are held without terminator, so the value is cut at the first zero byte: the bytes
      // 61 62 00 are kept as 61 62. Without a zero, find returns the end and nothing is cut.
      if (PROP_TYPE(tag) == PT_STRING8) p.value.resize(std::find(p.value.begin(), p.value.end(), 0) - p.value.begin());
      if (PROP_TYPE(tag) == PT_UNICODE) p.value = U16ToBytes(BytesToU16(p.value));
      // The bag is asked for now and not when the stream is opened, because an attachment may have
      // replaced its model in between. Bag() also makes the private copy if the model is shared at
      // this moment.
      self->Bag()[PROP_ID(tag)] = std::move(p);
    };
    auto* s = new (std::nothrow) pwmapi::ValueStream<Bytes>(std::move(data), writable, commit, OleStorage::kMaxFileBytes);
    if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
    *out = s;
    return S_OK;
  }

  // Entries are handled independently: a bad one is noted with its index and the others are still
  // set. The return value is S_OK even with problems, so a caller who cares has to pass the
  // problems pointer.
  STDMETHODIMP SetProps(ULONG count, LPSPropValue vals, LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    if (count && !vals) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    std::vector<SPropProblem> probs;
    for (ULONG i = 0; i < count; ++i) {
      ULONG tag = vals[i].ulPropTag;
      ULONG type = PROP_TYPE(tag);
      // Skipped without a problem entry, so an array from GetProps can be passed back as it is,
      // with its missing properties still marked as errors.
      if (type == PT_ERROR || type == PT_NULL) continue;
      SCODE sc = S_OK;
      Prop p;
      if (IsComputed(tag)) {
        sc = MAPI_E_COMPUTED;
      } else if (type == PT_OBJECT || !IsKnownType(type) || PROP_ID(tag) == PROP_ID_NULL ||
                 PROP_ID(tag) == PROP_ID_INVALID) {
        sc = MAPI_E_INVALID_TYPE;
      } else {
        HRESULT hr = FromSProp(vals[i], p);
        if (FAILED(hr)) sc = hr;
      }
      if (FAILED(sc)) {
        probs.push_back({i, tag, sc});
        continue;
      }
      // Keyed by id, so a value of another type replaces the earlier one instead of standing
      // beside it.
      Bag()[PROP_ID(tag)] = std::move(p);
    }
    return GiveProblems(ctx_, probs, problems);
  }

  STDMETHODIMP DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    if (!tags) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    std::vector<SPropProblem> probs;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      // Computed properties are refused first, then the object hook gets its turn, and what
      // remains is looked up in the bag. The hook has to precede the bag because an object is not
      // stored there.
      if (IsComputed(tag)) {
        probs.push_back({i, tag, MAPI_E_COMPUTED});
      } else if (DeleteObjectProperty(tag)) {
        continue;
      } else if (Bag().erase(PROP_ID(tag)) == 0) {
        probs.push_back({i, tag, MAPI_E_NOT_FOUND});
      }
    }
    return GiveProblems(ctx_, probs, problems);
  }

  STDMETHODIMP CopyTo(ULONG ciid, LPCIID rgiid, LPSPropTagArray exclude, ULONG_PTR, LPMAPIPROGRESS, LPCIID iid,
                      LPVOID dest, ULONG flags, LPSPropProblemArray* problems) override {
    // With a weak symbol the function's address is null when nothing defines it, so this tests
    // whether the library is present before the call.
    if (!PwCopyTo) return MAPI_E_NO_SUPPORT;
    return PwCopyTo(this, ciid, rgiid, exclude, iid, dest, flags, problems);
  }
  STDMETHODIMP CopyProps(LPSPropTagArray include, ULONG_PTR, LPMAPIPROGRESS, LPCIID iid, LPVOID dest, ULONG flags,
                         LPSPropProblemArray* problems) override {
    if (!PwCopyProps) return MAPI_E_NO_SUPPORT;
    return PwCopyProps(this, include, iid, dest, flags, problems);
  }

  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray* tagsInOut, LPGUID guid, ULONG, ULONG* count,
                               LPMAPINAMEID** names) override {
    if (!tagsInOut || !count || !names) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *names = nullptr;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    const NameMap& map = ctx_->names;
    std::vector<ULONG> tags;
    bool gaveTags = false;
    // Given tags are looked up in their own order. Without them the map itself supplies the list,
    // limited to one property set when guid is given, and the caller also receives that list of
    // tags.
    if (*tagsInOut) {
      tags.assign((*tagsInOut)->aulPropTag, (*tagsInOut)->aulPropTag + (*tagsInOut)->cValues);
    } else {
      for (const auto& [id, n] : map.names)
        if (!guid || n.guid == *guid) tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
      gaveTags = true;
    }
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, tags.size() * sizeof(LPMAPINAMEID), &mem);
    if (FAILED(hr)) return hr;
    auto* arr = static_cast<LPMAPINAMEID*>(mem);
    bool anyMissing = false;
    for (size_t i = 0; i < tags.size(); ++i) {
      ULONG id = PROP_ID(tags[i]);
      NamedProp n;
      auto it = map.names.find(id);
      // Ids below 0x8000 are not in the map, so their names are made up on the spot.
      // GetIDsFromNames turns such a name back into the same id.
      if (id < 0x8000) {
        n.guid = PS_MAPI;  // ordinary properties are named by their id in the MAPI set
        n.kind = MNID_ID;
        n.id = static_cast<LONG>(id);
      } else if (it != map.names.end() && (!guid || it->second.guid == *guid)) {
        n = it->second;
      } else {
        // The entry is left as the null pointer from the zeroed array, which keeps the names in
        // step with the tags.
        anyMissing = true;
        continue;
      }
      void* nm = nullptr;
      void* g = nullptr;
      // The names and their GUIDs are chained to the array, so the caller frees one block, as do
      // the error paths here.
      if (FAILED(ctx_->allocMore(sizeof(MAPINAMEID), arr, &nm)) || FAILED(ctx_->allocMore(sizeof(GUID), arr, &g))) {
        ctx_->freeBuf(arr);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      auto* name = static_cast<LPMAPINAMEID>(nm);
      *static_cast<GUID*>(g) = n.guid;
      name->lpguid = static_cast<LPGUID>(g);
      name->ulKind = n.kind;
      if (n.kind == MNID_ID) {
        name->Kind.lID = n.id;
      } else {
        void* s = nullptr;
        // Two bytes per UTF-16 unit, with room for the terminator that callers expect: a
        // three-letter name takes 8 bytes.
        if (FAILED(ctx_->allocMore(static_cast<ULONG>((n.name.size() + 1) * 2), arr, &s))) {
          ctx_->freeBuf(arr);
          return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(s, n.name.c_str(), (n.name.size() + 1) * 2);
        name->Kind.lpwstrName = static_cast<LPWSTR>(s);
      }
      arr[i] = name;
    }
    if (gaveTags) {
      // The tag array is a block of its own, since the caller frees it apart from the names. It is
      // stored in tagsInOut after the last step that can fail, so that pointer is unchanged on an
      // error.
      void* tm = nullptr;
      hr = Alloc(ctx_, CbNewSPropTagArray(tags.size()), &tm);
      if (FAILED(hr)) {
        ctx_->freeBuf(arr);
        return hr;
      }
      auto* ta = static_cast<LPSPropTagArray>(tm);
      ta->cValues = static_cast<ULONG>(tags.size());
      std::copy(tags.begin(), tags.end(), ta->aulPropTag);
      *tagsInOut = ta;
    }
    *count = static_cast<ULONG>(tags.size());
    *names = arr;
    return anyMissing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

  STDMETHODIMP GetIDsFromNames(ULONG cNames, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) override {
    if (!out || (cNames && !names)) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    NameMap& map = ctx_->names;
    std::vector<ULONG> tags;
    bool anyMissing = false;
    // An empty request lists the ids of the whole map, the counterpart of calling GetNamesFromIDs
    // without tags.
    if (cNames == 0 || !names) {
      for (const auto& [id, n] : map.names) tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
    } else {
      for (ULONG i = 0; i < cNames; ++i) {
        const MAPINAMEID* n = names[i];
        // The answer until a name is resolved. It is added to the result like the others, so that
        // result i belongs to names[i].
        ULONG tag = PROP_TAG(PT_ERROR, PROP_ID_NULL);
        if (n && n->lpguid && (n->ulKind == MNID_ID || (n->ulKind == MNID_STRING && n->Kind.lpwstrName))) {
          NamedProp key;
          key.guid = *n->lpguid;
          key.kind = n->ulKind;
          if (n->ulKind == MNID_ID) key.id = n->Kind.lID;
          else key.name = std::u16string(n->Kind.lpwstrName);
          // A numeric name in PS_MAPI is the ordinary property with that id and must not use up a
          // named id: 0x0037 gives the tag 0x00370000 without a look at the map.
          if (key.kind == MNID_ID && key.guid == PS_MAPI && key.id > 0 && key.id < 0x8000) {
            tag = PROP_TAG(PT_UNSPECIFIED, static_cast<ULONG>(key.id));
          } else {
            auto it = map.ids.find(key);
            // An unknown name gets an id just when MAPI_CREATE is given. Add returns 0 once the id
            // range is used up, and the tag then stays an error like that of a name not found.
            ULONG id = it != map.ids.end() ? it->second : (flags & MAPI_CREATE) ? map.Add(key) : 0;
            if (id) tag = PROP_TAG(PT_UNSPECIFIED, id);
          }
        }
        if (PROP_TYPE(tag) == PT_ERROR) anyMissing = true;
        tags.push_back(tag);
      }
    }
    void* mem = nullptr;
    HRESULT hr = Alloc(ctx_, CbNewSPropTagArray(tags.size()), &mem);
    if (FAILED(hr)) return hr;
    auto* arr = static_cast<LPSPropTagArray>(mem);
    arr->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), arr->aulPropTag);
    *out = arr;
    return anyMissing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

 protected:
  // The properties to change; ReadBag only to look at them.
  virtual PropBag& Bag() = 0;
  // Overridden where Bag() has a side effect: for an attachment, Bag() would copy the model merely
  // to look at it.
  virtual const PropBag& ReadBag() { return Bag(); }
  // The model that holds the properties, for a stream that reads a value
  // where it is; null: such streams get a copy.
  virtual std::shared_ptr<const void> KeepModel() { return nullptr; }
  // Properties that GetProps shows beside the bag's (computed ones).
  virtual void AddComputed(std::vector<Prop>&) {}
  // SetProps and DeleteProps refuse the properties named here with MAPI_E_COMPUTED.
  virtual bool IsComputed(ULONG) { return false; }
  // Object properties that GetPropList names.
  virtual std::vector<ULONG> ObjectTags() { return {}; }
  virtual HRESULT OpenObjectProperty(ULONG, REFIID, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
  // True means that the tag was an object and has been dealt with; false sends DeleteProps on to
  // the bag.
  virtual bool DeleteObjectProperty(ULONG) { return false; }

  // The bag's properties, then the computed ones (kept in computed), by
  // pointer: a large value is not copied to be looked at.
  std::vector<const Prop*> Visible(std::vector<Prop>& computed) {
    // Filled completely before pointers into it are taken below, since a vector that grows may
    // move its elements. The pointers into the bag are good while the lock is held and the bag is
    // not changed.
    AddComputed(computed);
    std::vector<const Prop*> all;
    for (const auto& [id, p] : ReadBag()) all.push_back(&p);
    for (const Prop& p : computed) all.push_back(&p);
    return all;
  }

  // Starts at one, so a new object can be handed to the caller without another AddRef.
  std::atomic<ULONG> refs_{1};
  CtxPtr ctx_;
};

class Message;
class Attach;

bool IsDisplayList(ULONG tag) {
  // Compares ids without the type, so the PT_STRING8 and PT_UNICODE forms of a list are treated
  // alike.
  ULONG id = PROP_ID(tag);
  return id == PROP_ID(PR_DISPLAY_TO) || id == PROP_ID(PR_DISPLAY_CC) || id == PROP_ID(PR_DISPLAY_BCC);
}

// ---- attachments ----

class Attach final : public PropObject<IAttach> {
 public:
  // shared: the model is the parent message's own, copied before the first
  // change (an attachment that is only read, or saved, is never copied).
  Attach(CtxPtr ctx, Message* parent, std::shared_ptr<AttachModel> work, unsigned depth, bool shared);
  // Defined after Message, which is still an incomplete type here and could not be released.
  ~Attach() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IAttachment) {
      *ppv = static_cast<IAttach*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP SaveChanges(ULONG flags) override;

  // The model to change: a shared one is copied first.
  AttachModel& Mutable() {
    // Copy on first change. The parent and open streams keep pointing at the old model, while this
    // object goes on with the new one; further changes need no copy until the model is shared
    // again by SaveChanges or KeepModel.
    if (shared_) {
      work_ = DeepCopy(*work_);
      shared_ = false;
    }
    return *work_;
  }

  std::shared_ptr<AttachModel> work_;

 protected:
  PropBag& Bag() override { return Mutable().props; }
  const PropBag& ReadBag() override { return work_->props; }
  std::shared_ptr<const void> KeepModel() override {
    shared_ = true;  // a later change works on a copy; the stream's model stays as it is
    return work_;
  }
  void AddComputed(std::vector<Prop>& all) override {
    all.push_back(LongProp(PR_ATTACH_NUM, work_->num));
    // The key is the four bytes of the attachment number, built the same way as in
    // GetAttachmentTable, so a table row can be matched to the open attachment.
    all.push_back(BinProp(kPrInstanceKey, &work_->num, 4));
  }
  bool IsComputed(ULONG tag) override {
    return PROP_ID(tag) == PROP_ID(PR_ATTACH_NUM) || PROP_ID(tag) == PROP_ID(kPrInstanceKey);
  }
  std::vector<ULONG> ObjectTags() override {
    // The embedded message is held outside the bag, so GetPropList would not name it without this.
    if (work_->embedded) return {PR_ATTACH_DATA_OBJ};
    return {};
  }
  HRESULT OpenObjectProperty(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) override;
  bool DeleteObjectProperty(ULONG tag) override {
    // The full tag has to match. PR_ATTACH_DATA_BIN has the same id with another type, and for it
    // the answer is false, so that DeleteProps removes it from the bag.
    if (tag != PR_ATTACH_DATA_OBJ || !work_->embedded) return false;
    Mutable().embedded.reset();
    return true;
  }

 private:
  // A counted reference: the parent message has to be there when SaveChanges stores this
  // attachment in it.
  Message* parent_;
  // The nesting depth of the message that holds this attachment; a message opened from it is one
  // deeper.
  unsigned depth_;
  bool shared_;
};

// ---- messages ----

class Message final : public PropObject<IMessage> {
 public:
  // A top-level message over a storage.
  Message(CtxPtr ctx, std::shared_ptr<MsgModel> work, IStorage* stg, ULONG flags, MSGCALLRELEASE* onRelease,
          ULONG callerData)
      : PropObject(std::move(ctx)), work_(std::move(work)), stg_(stg), flags_(flags), onRelease_(onRelease),
        callerData_(callerData) {
    stg_->AddRef();
  }
  // An embedded message of an attachment.
  Message(CtxPtr ctx, std::shared_ptr<MsgModel> work, Attach* parent, unsigned depth)
      : PropObject(std::move(ctx)), work_(std::move(work)), depth_(depth), parentAttach_(parent) {
    // An embedded message keeps its attachment alive, which in turn keeps its parent message, so
    // the caller may release them in any order.
    parentAttach_->AddRef();
  }
  ~Message() override {
    // The callback runs before the storage reference is dropped, so the storage is still open when
    // the caller is told that the message is going away.
    if (onRelease_) onRelease_(callerData_, this);
    if (stg_) stg_->Release();
    if (parentAttach_) parentAttach_->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMessage) {
      *ppv = static_cast<IMessage*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP SaveChanges(ULONG) override {
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    // Has to come before the model is copied or written; otherwise the saved lists and attachment
    // flag would describe the state before the latest changes.
    UpdateComputed();
    if (parentAttach_) {
      // Hands over a copy, so later edits here stay private until the next save. To reach the
      // storage, the saves have to go from the inside out: this message, then its attachment, then
      // the message above, up to the top-level one.
      parentAttach_->Mutable().embedded = DeepCopy(*work_);
      return S_OK;
    }
    HRESULT hr = WriteMessage(stg_, *work_, ctx_->names);
    // With IMSG_NO_ISTG_COMMIT the data is written but the commit is left to the owner of the
    // storage. A failed write is not committed.
    if (SUCCEEDED(hr) && !(flags_ & IMSG_NO_ISTG_COMMIT)) hr = stg_->Commit(STGC_DEFAULT);
    if (hr == STG_E_ACCESSDENIED) return MAPI_E_NO_ACCESS;
    return FAILED(hr) ? hr : S_OK;
  }

  STDMETHODIMP GetAttachmentTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    std::vector<std::vector<Prop>> rows;
    for (const auto& a : work_->attachs) {
      std::vector<Prop> row{LongProp(PR_ATTACH_NUM, a->num), BinProp(kPrInstanceKey, &a->num, 4)};
      // The attachment's data is left out of its row, so listing attachments does not copy their
      // contents.
      for (const auto& [id, p] : a->props)
        if (id != PROP_ID(PR_ATTACH_DATA_BIN)) row.push_back(p);
      rows.push_back(std::move(row));
    }
    return MakeTable(ctx_, std::move(rows), {PR_ATTACH_NUM, kPrInstanceKey}, out);
  }

  STDMETHODIMP OpenAttach(ULONG num, LPCIID, ULONG, LPATTACH* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    for (const auto& a : work_->attachs) {
      if (a->num != num) continue;
      // The new object starts with the message's own model and copies it at the first change, so
      // opening an attachment to read it costs no copy.
      auto* obj = new (std::nothrow) Attach(ctx_, this, a, depth_, true);
      if (!obj) return MAPI_E_NOT_ENOUGH_MEMORY;
      *out = obj;
      return S_OK;
    }
    return MAPI_E_NOT_FOUND;
  }

  // The new attachment belongs to its own object until its SaveChanges adds it to the message. One
  // that is released unsaved leaves no trace except its number, which is not given out again.
  STDMETHODIMP CreateAttach(LPCIID, ULONG, ULONG* num, LPATTACH* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    // Counts the attachments already saved into the message, so Attach::SaveChanges has to test
    // the limit again for those created but not yet saved.
    if (work_->attachs.size() >= kMaxAttachments) return MAPI_E_NOT_ENOUGH_RESOURCES;
    auto a = std::make_shared<AttachModel>();
    a->num = work_->nextAttachNum++;
    auto* obj = new (std::nothrow) Attach(ctx_, this, a, depth_, false);
    if (!obj) return MAPI_E_NOT_ENOUGH_MEMORY;
    if (num) *num = a->num;
    *out = obj;
    return S_OK;
  }

  STDMETHODIMP DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    auto& v = work_->attachs;
    auto it = std::find_if(v.begin(), v.end(), [num](const auto& a) { return a->num == num; });
    if (it == v.end()) return MAPI_E_NOT_FOUND;
    // Removes the message's reference to the model. An attachment object opened earlier has its
    // own and can still be read.
    v.erase(it);
    return S_OK;
  }

  STDMETHODIMP GetRecipientTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    std::vector<std::vector<Prop>> rows;
    for (const auto& r : work_->recips) {
      std::vector<Prop> row;
      ULONG rowId = 0;
      for (const auto& [id, p] : r) {
        row.push_back(p);
        if (id == PROP_ID(PR_ROWID)) rowId = LongOf(p);
      }
      // Made from the row id, so a recipient keeps its key for as long as it keeps its row id. A
      // recipient without one gets the key for 0.
      row.push_back(BinProp(kPrInstanceKey, &rowId, 4));
      rows.push_back(std::move(row));
    }
    return MakeTable(ctx_, std::move(rows), {PR_ROWID, kPrInstanceKey}, out);
  }

  // The flags are tested in the order remove, modify, add, and the first that is set decides. With
  // none of them, the entries replace the whole recipient list.
  STDMETHODIMP ModifyRecipients(ULONG flags, LPADRLIST mods) override {
    if (!mods) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    // Build every entry first, so a bad one changes nothing.
    std::vector<PropBag> entries;
    for (ULONG i = 0; i < mods->cEntries; ++i) {
      const ADRENTRY& e = mods->aEntries[i];
      if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
      PropBag bag;
      for (ULONG k = 0; k < e.cValues; ++k) {
        ULONG type = PROP_TYPE(e.rgPropVals[k].ulPropTag);
        // Entries without a usable value are dropped, so a row from the recipient table can be
        // passed back with its missing columns marked as errors.
        if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT) continue;
        Prop p;
        HRESULT hr = FromSProp(e.rgPropVals[k], p);
        if (FAILED(hr)) return hr;
        // If an entry names an id twice, the later value stays.
        bag[PROP_ID(p.tag)] = std::move(p);
      }
      entries.push_back(std::move(bag));
    }
    auto& recips = work_->recips;
    auto rowIdOf = [](const PropBag& b, ULONG& id) {
      auto it = b.find(PROP_ID(PR_ROWID));
      if (it == b.end()) return false;
      id = LongOf(it->second);
      return true;
    };
    auto findRow = [&](ULONG id) {
      return std::find_if(recips.begin(), recips.end(), [&](const PropBag& b) {
        ULONG x = 0;
        return rowIdOf(b, x) && x == id;
      });
    };
    if (flags & MODRECIP_REMOVE) {
      // A first pass makes sure that the row ids are there, so a malformed request removes
      // nothing. An id that matches no recipient is passed over in the second pass.
      for (const auto& e : entries) {
        ULONG id = 0;
        if (!rowIdOf(e, id)) return MAPI_E_INVALID_PARAMETER;
      }
      for (const auto& e : entries) {
        ULONG id = 0;
        rowIdOf(e, id);
        auto it = findRow(id);
        if (it != recips.end()) recips.erase(it);
      }
      return S_OK;
    }
    if (flags & MODRECIP_MODIFY) {
      // The rows are checked before the first is replaced, so one unknown id leaves the list as it
      // was.
      for (const auto& e : entries) {
        ULONG id = 0;
        if (!rowIdOf(e, id) || findRow(id) == recips.end()) return MAPI_E_NOT_FOUND;
      }
      // The entry replaces the whole row: properties that it does not repeat are gone afterwards.
      // The row id survives because the entry had to carry it to be found.
      for (auto& e : entries) {
        ULONG id = 0;
        rowIdOf(e, id);
        *findRow(id) = std::move(e);
      }
      return S_OK;
    }
    std::vector<PropBag> result;
    // Adding starts from a copy of the present list and replacing from an empty one. The new list
    // takes over after the size check, so a request that is too long changes nothing.
    if (flags & MODRECIP_ADD) result = recips;
    if (result.size() + entries.size() > kMaxRecipients) return MAPI_E_NOT_ENOUGH_RESOURCES;
    for (auto& e : entries) {
      // Overwrites a row id given by the caller. The counter goes on even when the list is
      // replaced: if ids 0 to 2 have been given out, two replacing entries get 3 and 4.
      e[PROP_ID(PR_ROWID)] = LongProp(PR_ROWID, work_->nextRowId++);
      result.push_back(std::move(e));
    }
    recips = std::move(result);
    return S_OK;
  }

  STDMETHODIMP SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }

  STDMETHODIMP SetReadFlag(ULONG flags) override {
    std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
    auto it = work_->props.find(PROP_ID(PR_MESSAGE_FLAGS));
    // A message without flags counts as having none set.
    ULONG v = it != work_->props.end() ? LongOf(it->second) : 0;
    // Changes the read bit alone: flags of 0x12 become 0x13, and clearing gives 0x12 again. The
    // result stays in the model until SaveChanges.
    v = (flags & CLEAR_READ_FLAG) ? (v & ~MSGFLAG_READ) : (v | MSGFLAG_READ);
    work_->props[PROP_ID(PR_MESSAGE_FLAGS)] = LongProp(PR_MESSAGE_FLAGS, v);
    return S_OK;
  }

  std::shared_ptr<MsgModel> work_;
  // Zero for a top-level message, one more for each level of embedding.
  unsigned depth_ = 0;

 protected:
  PropBag& Bag() override { return work_->props; }
  // These values are kept in the bag, where UpdateComputed writes them, so reading needs no
  // AddComputed here; naming them blocks changes from outside.
  bool IsComputed(ULONG tag) override { return IsDisplayList(tag) || PROP_ID(tag) == PROP_ID(PR_HASATTACH); }
  HRESULT OpenObjectProperty(ULONG tag, REFIID iid, ULONG, LPUNKNOWN* out) override {
    // Offers the two tables as object properties too, through the same methods that callers can
    // use directly. Other tags go back to OpenProperty for its stream handling.
    if (tag == PR_MESSAGE_RECIPIENTS && iid == IID_IMAPITable)
      return GetRecipientTable(0, reinterpret_cast<LPMAPITABLE*>(out));
    if (tag == PR_MESSAGE_ATTACHMENTS && iid == IID_IMAPITable)
      return GetAttachmentTable(0, reinterpret_cast<LPMAPITABLE*>(out));
    return MAPI_E_NO_SUPPORT;
  }

 private:
  // The recipient lists and the attachment flag follow the message's parts.
  void UpdateComputed() {
    std::u16string lists[3];
    for (const auto& r : work_->recips) {
      auto t = r.find(PROP_ID(PR_RECIPIENT_TYPE));
      // The submitted flag is a high bit set beside the type and is masked off: 0x80000001 becomes
      // 1, MAPI_TO, and goes to lists[0].
      ULONG type = t != r.end() ? (LongOf(t->second) & ~MAPI_SUBMITTED) : 0;
      // Keeps the index below within the three lists. Originators and recipients without a type
      // appear in none of them.
      if (type < MAPI_TO || type > MAPI_BCC) continue;
      std::u16string name;
      // The display name is preferred; the address is used when the name is absent or empty.
      for (ULONG id : {PROP_ID(PR_DISPLAY_NAME), PROP_ID(PR_EMAIL_ADDRESS)}) {
        auto n = r.find(id);
        if (n == r.end()) continue;
        name = PROP_TYPE(n->second.tag) == PT_UNICODE
                   ? BytesToU16(n->second.value)
                   : Utf8ToUtf16(std::string(n->second.value.begin(), n->second.value.end()));
        if (!name.empty()) break;
      }
      std::u16string& l = lists[type - MAPI_TO];
      if (!l.empty()) l += u"; ";
      l += name;
    }
    // In the order of the recipient types, since the lists are indexed by type minus MAPI_TO.
    const ULONG tags[3] = {PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W};
    for (int i = 0; i < 3; ++i) {
      Prop p;
      p.tag = tags[i];
      // An empty list is written as an empty string, which clears what an earlier save left there.
      p.value = U16ToBytes(lists[i]);
      work_->props[PROP_ID(tags[i])] = std::move(p);
    }
    Prop has;
    has.tag = PR_HASATTACH;
    // A boolean takes two bytes in the saved layout, low byte first.
    has.value = {static_cast<BYTE>(work_->attachs.empty() ? 0 : 1), 0};
    work_->props[PROP_ID(PR_HASATTACH)] = std::move(has);
  }

  // A message has either a storage or a parent attachment. SaveChanges tells the two kinds apart
  // by parentAttach_, and the destructor releases whichever is set.
  IStorage* stg_ = nullptr;
  Attach* parentAttach_ = nullptr;
  ULONG flags_ = 0;
  MSGCALLRELEASE* onRelease_ = nullptr;
  ULONG callerData_ = 0;
};

Attach::Attach(CtxPtr ctx, Message* parent, std::shared_ptr<AttachModel> work, unsigned depth, bool shared)
    : PropObject(std::move(ctx)), work_(std::move(work)), parent_(parent), depth_(depth), shared_(shared) {
  parent_->AddRef();
}

Attach::~Attach() { parent_->Release(); }

STDMETHODIMP Attach::SaveChanges(ULONG) {
  std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
  auto& v = parent_->work_->attachs;
  // Looked up by number, because the parent may hold a different model for this attachment by now,
  // or none if it is new. A match is replaced as a whole, not merged.
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& a) { return a->num == work_->num; });
  if (it != v.end()) {
    *it = work_;
  } else {
    if (v.size() >= kMaxAttachments) return MAPI_E_NOT_ENOUGH_RESOURCES;
    v.push_back(work_);
  }
  // The parent holds this model now; a later change here makes a copy.
  shared_ = true;
  return S_OK;
}

HRESULT Attach::OpenObjectProperty(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) {
  // Answering MAPI_E_NO_SUPPORT for PR_ATTACH_DATA_BIN, which shares this id, is what lets
  // OpenProperty open the attachment's data as a stream.
  if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || PROP_TYPE(tag) != PT_OBJECT) return MAPI_E_NO_SUPPORT;
  if (iid != IID_IMessage) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  std::lock_guard<std::recursive_mutex> lock(ctx_->mu);
  std::shared_ptr<MsgModel> model;
  if (flags & MAPI_CREATE) {  // a new, empty message in place of any earlier one
    // Stops a chain of messages that could not be read back: at depth 15 one more level is
    // allowed, at depth 16 it is refused.
    if (depth_ + 1 > kMaxEmbedDepth) return MAPI_E_NOT_ENOUGH_RESOURCES;
    // Not linked to the attachment yet. An earlier embedded message stays in place until the new
    // one is saved.
    model = std::make_shared<MsgModel>();
  } else if (work_->embedded) {
    // Works on a copy, so changes that are not saved do not show in the attachment.
    model = DeepCopy(*work_->embedded);
  } else {
    return MAPI_E_NOT_FOUND;
  }
  auto* m = new (std::nothrow) Message(ctx_, model, this, depth_ + 1);
  if (!m) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = static_cast<IMessage*>(m);
  return S_OK;
}

}  // namespace
}  // namespace Imsg

SCODE ImsgOpenIMsgSession(LPMALLOC lpMalloc, ULONG, LPMSGSESS* lppMsgSess) {
  if (!lppMsgSess) return MAPI_E_INVALID_PARAMETER;
  *lppMsgSess = nullptr;
  auto* s = new (std::nothrow) _MSGSESS;
  if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
  s->malloc = lpMalloc;
  // Balanced by the Release in ImsgCloseIMsgSession.
  if (lpMalloc) lpMalloc->AddRef();
  *lppMsgSess = s;
  return S_OK;
}

void ImsgCloseIMsgSession(LPMSGSESS lpMsgSess) {
  // Messages keep what they need themselves; they stay usable after this.
  if (!lpMsgSess) return;
  if (lpMsgSess->malloc) lpMsgSess->malloc->Release();
  delete lpMsgSess;
}

SCODE ImsgOpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                         LPFREEBUFFER lpFreeBuffer, LPMALLOC, LPVOID, LPSTORAGE lpStg,
                         MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg) {
  using namespace Imsg;
  if (!lppMsg) return MAPI_E_INVALID_PARAMETER;
  *lppMsg = nullptr;
  // The session has to be given, but nothing is taken from it, which is why the message does not
  // depend on its lifetime.
  if (!lpMsgSess || !lpAllocateBuffer || !lpAllocateMore || !lpFreeBuffer || !lpStg) return MAPI_E_INVALID_PARAMETER;
  auto ctx = std::make_shared<Ctx>();
  ctx->allocBuf = lpAllocateBuffer;
  ctx->allocMore = lpAllocateMore;
  ctx->freeBuf = lpFreeBuffer;
  auto model = std::make_shared<MsgModel>();
  // A storage without a property stream is a new, empty message.
  IStream* probe = nullptr;
  std::u16string ps = u"__properties_version1.0";
  if (SUCCEEDED(lpStg->OpenStream(ps.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &probe))) {
    // The stream is opened exclusively, so it has to be let go before ReadMessage opens the same
    // storage's contents.
    probe->Release();
    HRESULT hr = S_OK;
    // Reading builds the model in containers that throw when memory runs out, and an exception
    // must not cross this C-style interface.
    try {
      hr = ReadMessage(lpStg, *model, ctx->names);
    } catch (const std::bad_alloc&) {
      hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // Failures of reading are reduced to two answers: out of memory, where trying again may help,
    // and a damaged image. The half-filled model is dropped with its last reference.
    if (FAILED(hr)) return hr == MAPI_E_NOT_ENOUGH_MEMORY ? hr : MAPI_E_CORRUPT_DATA;
  }
  auto* m = new (std::nothrow) Message(ctx, model, lpStg, ulFlags, lpfMsgCallRelease, ulCallerData);
  if (!m) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppMsg = m;
  return S_OK;
}
