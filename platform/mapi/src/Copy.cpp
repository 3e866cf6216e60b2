// Copying one MAPI object into another through their public interfaces.
#include "Internal.h"
#include "mapicopy.h"
#include "olestorage.h"

#include <algorithm>
#include <memory>
#include <cstring>

namespace pwmapi {
namespace {

// Carries properties, recipients and attachments from one MAPI object to another, either
// everything outside an exclude list or only what an include list names. The exported functions
// end in Copy, which takes the message path when both sides answer for IMessage and otherwise
// copies plain properties. CopyMessage sends properties, then recipients, then attachments, and
// CopyAttachments calls back into it for an embedded message, passing a depth counter along.
// Problems with single properties gather in one vector shared by the whole recursion and go to the
// caller at the end. Saving the outermost destination is left to the caller.
const int kMaxNesting = 8;

// Frees a MAPI buffer at the end of the scope. It holds the pointer as it was at construction, so
// it is built after the call that fills the pointer. A copied Buf would free the same buffer
// twice.
struct Buf {
  void* p = nullptr;
  ~Buf() { MAPIFreeBuffer(p); }
};

// Compares ids only, so a tag listed with another type still matches, such as the 8-bit and
// Unicode forms of one string property. A null list matches nothing. CopyMessage also uses it to
// test membership in an include list.
bool Excluded(const SPropTagArray* ex, ULONG tag) {
  if (!ex) return false;
  for (ULONG k = 0; k < ex->cValues; ++k)
    if (PROP_ID(ex->aulPropTag[k]) == PROP_ID(tag)) return true;
  return false;
}

// Named ids of the source mapped to the destination's ids by name.
HRESULT MapNamed(IMAPIProp* src, IMAPIProp* dst, std::vector<ULONG>& tags) {
  // Positions of the ids from 0x8000 up, the range of named properties, whose numbers have meaning
  // only within one name mapping. Lower ids stay as they are.
  std::vector<size_t> pos;
  for (size_t k = 0; k < tags.size(); ++k)
    if (PROP_ID(tags[k]) >= 0x8000) pos.push_back(k);
  if (pos.empty()) return S_OK;
  LPSPropTagArray named = nullptr;
  std::vector<ULONG> ids;
  for (size_t k : pos) ids.push_back(tags[k]);
  HRESULT hr = AllocTagArray(ids, &named);
  if (FAILED(hr)) return hr;
  Buf namedBuf{named};
  ULONG n = 0;
  LPMAPINAMEID* names = nullptr;
  hr = src->GetNamesFromIDs(&named, nullptr, 0, &n, &names);
  Buf namesBuf{names};
  // The counts must agree, or names[j] would not belong to tags[pos[j]]. PR_NULL is the mark by
  // which CopyPlain drops a value, and S_OK lets the other properties go ahead.
  if (FAILED(hr) || !names || n != pos.size()) {
    for (size_t k : pos) tags[k] = PR_NULL;  // cannot map: leave them out
    return S_OK;
  }
  // Names that the source could not give are left out; the rest are asked for together.
  std::vector<LPMAPINAMEID> ask;
  // Runs parallel to ask. With pos = {1, 2} and no name for the first, tags[1] becomes PR_NULL and
  // askPos = {2}, so the single id in the reply lands in tags[2].
  std::vector<size_t> askPos;
  for (size_t j = 0; j < pos.size(); ++j) {
    if (names[j]) { ask.push_back(names[j]); askPos.push_back(pos[j]); }
    else tags[pos[j]] = PR_NULL;
  }
  if (ask.empty()) return S_OK;
  LPSPropTagArray got = nullptr;
  // MAPI_CREATE makes the destination assign ids to names it does not have yet. The entries of ask
  // point into the buffer that namesBuf holds, so it has to live past this call.
  hr = dst->GetIDsFromNames((ULONG)ask.size(), ask.data(), MAPI_CREATE, &got);
  Buf gotBuf{got};
  if (FAILED(hr) || !got || got->cValues != ask.size()) {
    for (size_t k : askPos) tags[k] = PR_NULL;
    return S_OK;
  }
  for (size_t j = 0; j < askPos.size(); ++j) {
    ULONG t = got->aulPropTag[j];
    // Only the id comes from the reply; the type stays the source's. Tag 0x8005001F answered with
    // id 0x8012 becomes 0x8012001F.
    tags[askPos[j]] = PROP_TYPE(t) == PT_ERROR ? PR_NULL : PROP_TAG(PROP_TYPE(tags[askPos[j]]), PROP_ID(t));
  }
  return S_OK;
}

// An attachment's data goes from stream to stream in pieces: no property
// array holds it whole on the way. False when either side offers no stream
// for it; it is then copied as a property.
bool CopyThroughStreams(IMAPIProp* src, IMAPIProp* dst, ULONG tag) {
  LPUNKNOWN su = nullptr;
  if (FAILED(src->OpenProperty(tag, &IID_IStream, 0, 0, &su)) || !su) return false;
  // The false takes over the reference that OpenProperty returned; a further AddRef would keep the
  // stream open after the return.
  Ref<IUnknown> suRef(su, false);
  IStream* in = nullptr;
  if (FAILED(su->QueryInterface(IID_IStream, (void**)&in)) || !in) return false;
  Ref<IStream> inRef(in, false);
  STATSTG st{};
  if (FAILED(in->Stat(&st, STATFLAG_NONAME))) return false;
  LPUNKNOWN du = nullptr;
  if (FAILED(dst->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &du)) || !du) return false;
  Ref<IUnknown> duRef(du, false);
  IStream* out = nullptr;
  if (FAILED(du->QueryInterface(IID_IStream, (void**)&out)) || !out) return false;
  Ref<IStream> outRef(out, false);
  out->SetSize(st.cbSize);  // room of the right size at once, where the stream can
  // The source writes its bytes into the destination where they lie, where
  // it can, rather than through a block of ours.
  ULARGE_INTEGER read{}, written{};
  // A failed or short copy answers false, and CopyPlain then sends the value through GetProps and
  // SetProps. The stream references are released by that time.
  if (FAILED(in->CopyTo(out, st.cbSize, &read, &written))) return false;
  // The destination takes the bytes when its stream is let go.
  return read.QuadPart == st.cbSize.QuadPart && written.QuadPart == st.cbSize.QuadPart;
}

// Works in stages: choose tags, read their values, translate named ids, set what is left. A
// failing list, read or set ends the copy, while a single value that cannot be read or mapped is
// only dropped.
HRESULT CopyPlain(IMAPIProp* src, IMAPIProp* dst, const SPropTagArray* include, const SPropTagArray* exclude,
                  std::vector<SPropProblem>& problems, bool attachment = false) {
  LPSPropTagArray list = nullptr;
  HRESULT hr;
  // An include list passes through the same filter as a full property list, so naming PR_ENTRYID
  // in it copies nothing.
  if (include) {
    std::vector<ULONG> t(include->aulPropTag, include->aulPropTag + include->cValues);
    hr = AllocTagArray(t, &list);
  } else {
    hr = src->GetPropList(MAPI_UNICODE, &list);
  }
  if (FAILED(hr)) return hr;
  Buf listBuf{list};
  std::vector<ULONG> tags;
  for (ULONG k = 0; k < list->cValues; ++k) {
    ULONG t = list->aulPropTag[k];
    ULONG ty = PROP_TYPE(t);
    // Object properties have no value that GetProps could return; recipients, attachments and
    // embedded messages are copied by their own functions.
    if (ty == PT_OBJECT || ty == PT_ERROR || Excluded(exclude, t)) continue;
    switch (PROP_ID(t)) {  // what the destination computes itself
      case PROP_ID(PR_ENTRYID): case PROP_ID(PR_PARENT_ENTRYID): case PROP_ID(PR_STORE_ENTRYID):
      case PROP_ID(PR_STORE_RECORD_KEY): case PROP_ID(PR_RECORD_KEY): case PROP_ID(PR_INSTANCE_KEY):
      case PROP_ID(PR_MAPPING_SIGNATURE): case PROP_ID(PR_OBJECT_TYPE): case PROP_ID(PR_ACCESS_LEVEL):
      case PROP_ID(PR_ATTACH_NUM): case PROP_ID(PR_HASATTACH): case PROP_ID(PR_MESSAGE_RECIPIENTS):
      case PROP_ID(PR_MESSAGE_ATTACHMENTS): case PROP_ID(PR_ROWID):
        continue;
      default: break;
    }
    // Data that went by stream stays out of tags, so GetProps never loads it into memory.
    if (attachment && t == PR_ATTACH_DATA_BIN && CopyThroughStreams(src, dst, t)) continue;
    tags.push_back(t);
  }
  if (tags.empty()) return S_OK;
  LPSPropTagArray want = nullptr;
  hr = AllocTagArray(tags, &want);
  if (FAILED(hr)) return hr;
  Buf wantBuf{want};
  ULONG n = 0;
  LPSPropValue vals = nullptr;
  // Missing single values do not fail this call: each comes back in its place with type PT_ERROR
  // and is skipped when out is filled.
  hr = src->GetProps(want, MAPI_UNICODE, &n, &vals);
  Buf valsBuf{vals};
  if (FAILED(hr)) return hr;
  // Same tags on the destination's side, named ones mapped by name.
  std::vector<ULONG> dtags(n);
  for (ULONG k = 0; k < n; ++k) dtags[k] = vals[k].ulPropTag;
  bool sameNames = false;
  {
    // Objects of one store share their name mapping.
    SizedSPropTagArray(1, sig) = {1, {PR_MAPPING_SIGNATURE}};
    ULONG c1 = 0, c2 = 0;
    LPSPropValue s1 = nullptr, s2 = nullptr;
    src->GetProps((LPSPropTagArray)&sig, 0, &c1, &s1);
    dst->GetProps((LPSPropTagArray)&sig, 0, &c2, &s2);
    // Lengths are compared before the bytes, so memcmp reads within both values. A side without a
    // signature returns another tag, and the names are then mapped.
    sameNames = s1 && s2 && s1->ulPropTag == PR_MAPPING_SIGNATURE && s2->ulPropTag == PR_MAPPING_SIGNATURE &&
                s1->Value.bin.cb == s2->Value.bin.cb &&
                std::memcmp(s1->Value.bin.lpb, s2->Value.bin.lpb, s1->Value.bin.cb) == 0;
    MAPIFreeBuffer(s1);
    MAPIFreeBuffer(s2);
  }
  if (!sameNames) MapNamed(src, dst, dtags);
  std::vector<SPropValue> out;
  for (ULONG k = 0; k < n; ++k) {
    if (PROP_TYPE(vals[k].ulPropTag) == PT_ERROR || dtags[k] == PR_NULL) continue;
    // A shallow copy: strings and binaries still belong to vals, which valsBuf keeps until
    // SetProps has returned.
    SPropValue v = vals[k];
    v.ulPropTag = PROP_TAG(PROP_TYPE(vals[k].ulPropTag), PROP_ID(dtags[k]));
    out.push_back(v);
  }
  if (out.empty()) return S_OK;
  LPSPropProblemArray probs = nullptr;
  hr = dst->SetProps((ULONG)out.size(), out.data(), &probs);
  if (probs) {
    // MAPI_E_COMPUTED says that the destination works out the property itself, so it is not
    // reported as a problem.
    for (ULONG k = 0; k < probs->cProblem; ++k)
      if (probs->aProblem[k].scode != MAPI_E_COMPUTED) problems.push_back(probs->aProblem[k]);
    MAPIFreeBuffer(probs);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CopyMessage(IMessage* src, IMessage* dst, const SPropTagArray* include, const SPropTagArray* exclude,
                    std::vector<SPropProblem>& problems, int depth);

HRESULT CopyRecipients(IMessage* src, IMessage* dst) {
  LPMAPITABLE t = nullptr;
  HRESULT hr = src->GetRecipientTable(MAPI_UNICODE, &t);
  if (FAILED(hr)) return hr;
  Ref<IMAPITable> tref(t, false);
  LPSRowSet rows = nullptr;
  // Every column the rows have: ask with the full property set of each row.
  hr = HrQueryAllRows(t, nullptr, nullptr, nullptr, 0, &rows);
  if (FAILED(hr)) return hr;
  // The default columns are few; read every recipient's whole bag instead.
  ULONG count = rows->cRows;
  FreeProws(rows);
  // Rows of the first query serve only for this count; without recipients ModifyRecipients is not
  // called.
  if (count == 0) return S_OK;
  // Columns: everything the table can show is given by QueryColumns(TBL_ALL_COLUMNS) where
  // supported; the layer's own tables serve any tag, so take the union of what rows carry.
  SizedSPropTagArray(12, cols) = {12,
                                  {PR_ROWID, PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_RECIPIENT_TYPE,
                                   PR_ENTRYID, PR_SMTP_ADDRESS_W, PR_RECIPIENT_FLAGS, PR_RECIPIENT_TRACKSTATUS,
                                   PR_SEARCH_KEY, PR_DISPLAY_TYPE, PR_TRANSMITABLE_DISPLAY_NAME_W}};
  // Only the columns listed above are read, so a further recipient property needs its own place in
  // that list and a higher count.
  hr = HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
  if (FAILED(hr)) return hr;
  ADRLIST* list = nullptr;
  if (MAPIAllocateBuffer((ULONG)CbNewADRLIST(rows->cRows), (void**)&list) != S_OK) {
    FreeProws(rows);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Counts filled entries only. The buffer has room for every row, but FreePadrlist may visit no
  // entry whose rgPropVals was not set.
  list->cEntries = 0;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    std::vector<SPropValue> keep;
    for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
      const SPropValue& v = rows->aRow[r].lpProps[c];
      // A column that the recipient lacks arrives as PT_ERROR. PR_ROWID numbers rows of the
      // source's table and means nothing in the destination.
      if (PROP_TYPE(v.ulPropTag) == PT_ERROR || v.ulPropTag == PR_ROWID) continue;
      keep.push_back(v);
    }
    SPropValue* vals = nullptr;
    // Each entry needs its own allocation, because FreePadrlist frees them one by one. The values
    // in keep borrow from rows, so rows is freed after the loop.
    if (CopyPropArray((ULONG)keep.size(), keep.data(), &vals) != S_OK) break;
    list->aEntries[list->cEntries].ulReserved1 = 0;
    list->aEntries[list->cEntries].cValues = (ULONG)keep.size();
    list->aEntries[list->cEntries].rgPropVals = vals;
    ++list->cEntries;
  }
  FreeProws(rows);
  hr = dst->ModifyRecipients(MODRECIP_ADD, list);
  FreePadrlist(list);
  return hr;
}

HRESULT CopyAttachments(IMessage* src, IMessage* dst, std::vector<SPropProblem>& problems, int depth) {
  LPMAPITABLE t = nullptr;
  HRESULT hr = src->GetAttachmentTable(0, &t);
  if (FAILED(hr)) return hr;
  Ref<IMAPITable> tref(t, false);
  SizedSPropTagArray(2, cols) = {2, {PR_ATTACH_NUM, PR_ATTACH_METHOD}};
  LPSRowSet rows = nullptr;
  hr = HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
  if (FAILED(hr)) return hr;
  for (ULONG r = 0; r < rows->cRows && SUCCEEDED(hr); ++r) {
    // Values stand in the order of cols: the number at 0, the method at 1. A missing one shows by
    // its different tag.
    if (rows->aRow[r].lpProps[0].ulPropTag != PR_ATTACH_NUM) continue;
    ULONG num = (ULONG)rows->aRow[r].lpProps[0].Value.l;
    bool embedded = rows->aRow[r].lpProps[1].ulPropTag == PR_ATTACH_METHOD &&
                    rows->aRow[r].lpProps[1].Value.l == (LONG)ATTACH_EMBEDDED_MSG;
    LPATTACH sa = nullptr, da = nullptr;
    if (FAILED(src->OpenAttach(num, nullptr, MAPI_BEST_ACCESS, &sa))) continue;
    Ref<IAttach> saRef(sa, false);
    ULONG newNum = 0;
    hr = dst->CreateAttach(nullptr, 0, &newNum, &da);
    if (FAILED(hr)) break;
    Ref<IAttach> daRef(da, false);
    // The caller's include and exclude lists apply to the outer message alone; attachments are
    // copied with neither.
    hr = CopyPlain(sa, da, nullptr, nullptr, problems, true);
    if (FAILED(hr)) break;
    if (embedded) {
      LPUNKNOWN su = nullptr, du = nullptr;
      // CopyPlain left the object form out, so the embedded message is opened on both sides and
      // copied as a message.
      if (SUCCEEDED(sa->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &su)) && su) {
        Ref<IUnknown> suRef(su, false);
        hr = da->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &du);
        if (FAILED(hr)) break;
        Ref<IUnknown> duRef(du, false);
        IMessage* sm = nullptr;
        IMessage* dm = nullptr;
        if (SUCCEEDED(su->QueryInterface(IID_IMessage, (void**)&sm)) &&
            SUCCEEDED(du->QueryInterface(IID_IMessage, (void**)&dm))) {
          Ref<IMessage> smRef(sm, false), dmRef(dm, false);
          hr = CopyMessage(sm, dm, nullptr, nullptr, problems, depth + 1);
          // The inner message is saved before its attachment, since the attachment's own save
          // below has to include it.
          if (SUCCEEDED(hr)) hr = dm->SaveChanges(KEEP_OPEN_READWRITE);
        } else {
          // Reached when either side lacks IMessage. The second query runs only after the first
          // succeeded, so sm can be set while dm is null.
          if (sm) sm->Release();
          if (dm) dm->Release();
        }
        if (FAILED(hr)) break;
      }
    }
    // Saved and closed: the destination may take the attachment over without
    // a copy.
    hr = da->SaveChanges(0);
  }
  FreeProws(rows);
  return hr;
}

HRESULT CopyMessage(IMessage* src, IMessage* dst, const SPropTagArray* include, const SPropTagArray* exclude,
                    std::vector<SPropProblem>& problems, int depth) {
  // The outermost message has depth 0, so eight levels of embedding pass and the ninth fails. That
  // error travels up and ends the whole copy.
  if (depth > kMaxNesting) return MAPI_E_TOO_COMPLEX;
  HRESULT hr = CopyPlain(src, dst, include, exclude, problems);
  if (FAILED(hr)) return hr;
  // With an include list, recipients are copied only if named there; without one, unless excluded.
  bool recips = include ? Excluded(include, PR_MESSAGE_RECIPIENTS) : !Excluded(exclude, PR_MESSAGE_RECIPIENTS);
  bool attachs = include ? Excluded(include, PR_MESSAGE_ATTACHMENTS) : !Excluded(exclude, PR_MESSAGE_ATTACHMENTS);
  if (recips && FAILED(hr = CopyRecipients(src, dst))) return hr;
  if (attachs && FAILED(hr = CopyAttachments(src, dst, problems, depth))) return hr;
  return S_OK;
}

HRESULT Copy(LPMAPIPROP src, const SPropTagArray* include, const SPropTagArray* exclude, LPCIID iface, LPVOID dest,
             LPSPropProblemArray* lppProblems) {
  if (lppProblems) *lppProblems = nullptr;
  if (!src || !dest) return MAPI_E_INVALID_PARAMETER;
  if ((include && !ValidTagArray(include)) || (exclude && !ValidTagArray(exclude))) return MAPI_E_INVALID_PARAMETER;
  IUnknown* d = static_cast<IUnknown*>(dest);
  std::vector<SPropProblem> problems;
  HRESULT hr;
  IMessage* sm = nullptr;
  IMessage* dm = nullptr;
  // A null iface also tries the message path. If only the source is a message, sm is set although
  // the result is false, hence the separate releases below.
  bool messages = (!iface || *iface == IID_IMessage) && SUCCEEDED(src->QueryInterface(IID_IMessage, (void**)&sm)) &&
                  SUCCEEDED(d->QueryInterface(IID_IMessage, (void**)&dm));
  if (messages) {
    hr = CopyMessage(sm, dm, include, exclude, problems, 0);
  } else {
    IMAPIProp* dp = nullptr;
    hr = d->QueryInterface(IID_IMAPIProp, (void**)&dp);
    if (SUCCEEDED(hr)) {
      hr = CopyPlain(src, dp, include, exclude, problems);
      dp->Release();
    } else {
      hr = MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
  }
  if (sm) sm->Release();
  if (dm) dm->Release();
  if (FAILED(hr)) return hr;
  // A caller that passed no lppProblems gets S_OK even if single properties were refused.
  if (!problems.empty() && lppProblems) {
    hr = AllocProblems(problems, lppProblems);
    return FAILED(hr) ? hr : MAPI_W_ERRORS_RETURNED;
  }
  return S_OK;
}

}  // namespace
}  // namespace pwmapi

// Copies everything except what is excluded. The caller's exclude list is rebuilt as a new array
// because excluded interfaces may add tags to it.
extern "C" HRESULT PwCopyTo(LPMAPIPROP lpSource, ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                            LPCIID lpInterface, LPVOID lpDestObj, ULONG, LPSPropProblemArray* lppProblems) {
  // Excluding IMessage's sub-objects by interface is the same as excluding their properties.
  std::vector<ULONG> ex;
  if (lpExcludeProps && pwmapi::ValidTagArray(lpExcludeProps))
    ex.assign(lpExcludeProps->aulPropTag, lpExcludeProps->aulPropTag + lpExcludeProps->cValues);
  for (ULONG k = 0; rgiidExclude && k < ciidExclude && k < 64; ++k)
    if (rgiidExclude[k] == IID_IMessage) {
      ex.push_back(PR_MESSAGE_RECIPIENTS);
      ex.push_back(PR_MESSAGE_ATTACHMENTS);
    }
  LPSPropTagArray exArr = nullptr;
  if (pwmapi::AllocTagArray(ex, &exArr) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  HRESULT hr = pwmapi::Copy(lpSource, nullptr, exArr, lpInterface, lpDestObj, lppProblems);
  MAPIFreeBuffer(exArr);
  return hr;
}

// A null list is refused here because Copy would read it as a request for all properties.
extern "C" HRESULT PwCopyProps(LPMAPIPROP lpSource, LPSPropTagArray lpIncludeProps, LPCIID lpInterface,
                               LPVOID lpDestObj, ULONG, LPSPropProblemArray* lppProblems) {
  if (!lpIncludeProps) return MAPI_E_INVALID_PARAMETER;
  return pwmapi::Copy(lpSource, lpIncludeProps, nullptr, lpInterface, lpDestObj, lppProblems);
}
