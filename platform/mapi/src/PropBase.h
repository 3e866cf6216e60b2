// IMAPIProp over a property bag, shared by every object of the layer.
#pragma once

#include "Internal.h"
#include "mapicopy.h"

#include <cstring>
#include <string>

namespace pwmapi {

// Implements IMAPIProp on a map from property id to value, leaving the specifics to hooks that
// derived classes override. Reads merge the values Gather works out with those in the bag, and the
// computed one wins when both have an id. Writes judge each property on its own, change the bag
// and then call OnChanged once. Both run under the recursive mutex mu_, so a hook may call back in
// on the same thread. The named-property methods turn to the StoreDb from Names and refuse when
// there is none.
template <class I>
class PropBase : public ComBase<I> {
 public:
  // No extended error is kept, so callers get success with a null pointer.
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    if (e) *e = nullptr;
    return S_OK;
  }

  STDMETHODIMP SaveChanges(ULONG flags) override {
    PW_FAULT(Name("SaveChanges"));
    PW_FAULT("IMAPIProp::SaveChanges");
    // mu_ is not held here, unlike for Gather and OnChanged, so a DoSave that touches the bag must
    // lock it itself.
    return DoSave(flags);
  }

  STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) override {
    PW_FAULT(Name("GetProps"));
    PW_FAULT("IMAPIProp::GetProps");
    // Null tags are valid and ask for everything.
    if (!count || !out || (tags && !ValidTagArray(tags))) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> g(mu_);
    PropBag computed;
    wanted_ = tags;  // computed values nobody asked for are not worked out
    HRESULT hr = Gather(computed);
    // wanted_ points into the caller's array, so it is cleared before any return, including the
    // failure below.
    wanted_ = nullptr;
    if (FAILED(hr)) return hr;
    const PropBag& bag = ReadProps();
    bool unicode = (flags & MAPI_UNICODE) != 0;
    std::vector<ULONG> want;
    if (tags) {
      // Keeps the caller's order and any duplicates, so that result k answers tag k.
      want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    } else {
      // Computed values come first, then bag entries they do not hide. PT_OBJECT entries are left
      // out here, though GetPropList does name them.
      for (auto& [id, v] : computed) want.push_back(ServedTag(id, v, unicode));
      for (auto& [id, v] : bag)
        if (!computed.count(id) && v.type != PT_OBJECT) want.push_back(ServedTag(id, v, unicode));
    }
    SPropValue* arr = nullptr;
    // An empty result still gets a buffer with room for one element, so success comes with a
    // pointer the caller can free.
    if (MAPIAllocateBuffer((ULONG)(std::max<size_t>(want.size(), 1) * sizeof(SPropValue)), (void**)&arr) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memset(arr, 0, std::max<size_t>(want.size(), 1) * sizeof(SPropValue));
    bool errors = false;
    for (size_t k = 0; k < want.size(); ++k) {
      // The lookup uses the id alone; the requested type matters only in the conversion below.
      ULONG id = PROP_ID(want[k]);
      const Value* v = nullptr;
      auto c = computed.find(id);
      if (c != computed.end()) v = &c->second;
      else {
        auto b = bag.find(id);
        if (b != bag.end()) v = &b->second;
      }
      // A missing property takes up its own slot and does not fail the call. Three tags with one
      // unknown return a count of 3 and MAPI_W_ERRORS_RETURNED.
      if (!v || id == 0) ErrorProp(want[k], MAPI_E_NOT_FOUND, arr[k]);
      else ToSPropValue(*v, want[k], unicode, arr, arr[k]);
      // Looks at the finished tag, so a conversion that ended in an error counts as well as a
      // missing property.
      if (PROP_TYPE(arr[k].ulPropTag) == PT_ERROR) errors = true;
    }
    *count = (ULONG)want.size();
    *out = arr;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

  STDMETHODIMP GetPropList(ULONG flags, LPSPropTagArray* out) override {
    PW_FAULT(Name("GetPropList"));
    if (!out) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    PropBag computed;
    // wanted_ is null here, so Wanted answers true and the hook works out its full set.
    HRESULT hr = Gather(computed);
    if (FAILED(hr)) return hr;
    bool unicode = (flags & MAPI_UNICODE) != 0;
    std::vector<ULONG> tags;
    for (auto& [id, v] : computed) tags.push_back(ServedTag(id, v, unicode));
    for (auto& [id, v] : ReadProps())
      if (!computed.count(id)) tags.push_back(ServedTag(id, v, unicode));
    return AllocTagArray(tags, out);
  }

  STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* out) override {
    // Objects without openable properties keep this default; the others override it.
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  STDMETHODIMP SetProps(ULONG n, LPSPropValue vals, LPSPropProblemArray* problems) override {
    PW_FAULT(Name("SetProps"));
    PW_FAULT("IMAPIProp::SetProps");
    if (problems) *problems = nullptr;
    // Zero values are accepted even with a null pointer; more than 65536 are refused.
    if ((n && !vals) || n > 0x10000) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Read-only refuses the whole call, while the checks in the loop reject single properties.
    if (ReadOnly()) return MAPI_E_NO_ACCESS;
    std::vector<SPropProblem> probs;
    PropBag& bag = Props();
    bool changed = false;
    for (ULONG k = 0; k < n; ++k) {
      ULONG tag = vals[k].ulPropTag, id = PROP_ID(tag), t = PROP_TYPE(tag);
      SCODE sc = S_OK;
      Value v;
      // The first failing test decides the code. If the second of three values is computed, the
      // first and third are stored and the problem entry has index 1.
      if (id == PROP_ID_NULL || id == PROP_ID_INVALID) sc = MAPI_E_INVALID_PARAMETER;
      else if (IsComputed(id)) sc = MAPI_E_COMPUTED;
      else if (t == PT_ERROR || t == PT_NULL || t == PT_OBJECT || t == PT_UNSPECIFIED) sc = MAPI_E_INVALID_TYPE;
      else if (!FromSPropValue(vals[k], v)) sc = MAPI_E_INVALID_TYPE;
      if (sc != S_OK) {
        probs.push_back({k, tag, sc});
        continue;
      }
      // The bag is keyed by id, so a value of another type replaces the old one, and the last of
      // two entries with the same id wins.
      bag[id] = std::move(v);
      changed = true;
    }
    // OnChanged runs once for the whole batch, and not at all when every value was refused.
    if (changed) {
      HRESULT hr = OnChanged();
      if (FAILED(hr)) return hr;
    }
    // Refused properties leave the result a success; a caller that passes no problems pointer does
    // not hear of them.
    if (!probs.empty() && problems) return AllocProblems(probs, problems);
    return S_OK;
  }

  STDMETHODIMP DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
    PW_FAULT(Name("DeleteProps"));
    if (problems) *problems = nullptr;
    if (!ValidTagArray(tags)) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (ReadOnly()) return MAPI_E_NO_ACCESS;
    std::vector<SPropProblem> probs;
    PropBag& bag = Props();
    bool changed = false;
    for (ULONG k = 0; k < tags->cValues; ++k) {
      // Only the id counts, so a tag with another type still deletes the property.
      ULONG id = PROP_ID(tags->aulPropTag[k]);
      if (IsComputed(id)) { probs.push_back({k, tags->aulPropTag[k], MAPI_E_COMPUTED}); continue; }
      // An id listed twice is erased the first time and reported as MAPI_E_NOT_FOUND the second.
      if (bag.erase(id)) changed = true;
      else probs.push_back({k, tags->aulPropTag[k], MAPI_E_NOT_FOUND});
    }
    if (changed) {
      HRESULT hr = OnChanged();
      if (FAILED(hr)) return hr;
    }
    if (!probs.empty() && problems) return AllocProblems(probs, problems);
    return S_OK;
  }

  STDMETHODIMP CopyTo(ULONG ciid, LPCIID iids, LPSPropTagArray exclude, ULONG_PTR, LPMAPIPROGRESS, LPCIID iface,
                      LPVOID dest, ULONG flags, LPSPropProblemArray* problems) override {
    PW_FAULT(Name("CopyTo"));
    // The copy works through this object's interface. The window handle and progress object are
    // not passed on.
    return PwCopyTo(this, ciid, iids, exclude, iface, dest, flags, problems);
  }

  STDMETHODIMP CopyProps(LPSPropTagArray include, ULONG_PTR, LPMAPIPROGRESS, LPCIID iface, LPVOID dest, ULONG flags,
                         LPSPropProblemArray* problems) override {
    PW_FAULT(Name("CopyProps"));
    return PwCopyProps(this, include, iface, dest, flags, problems);
  }

  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guidFilter, ULONG, ULONG* count,
                               LPMAPINAMEID** names) override {
    PW_FAULT(Name("GetNamesFromIDs"));
    if (!tags || !count || !names) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *names = nullptr;
    StoreDb* db = Names();
    if (!db) return MAPI_E_NO_SUPPORT;
    std::vector<ULONG> ids;
    bool allocatedTags = false;
    // Null *tags asks for every named property, and the tag array is then allocated for the
    // caller. Otherwise the caller's array is read and left as it is.
    if (*tags) {
      if (!ValidTagArray(*tags)) return MAPI_E_INVALID_PARAMETER;
      ids.assign((*tags)->aulPropTag, (*tags)->aulPropTag + (*tags)->cValues);
    } else {
      // The type is unknown at this point: id 0x8001 becomes tag 0x80010000.
      for (ULONG id : db->AllNamedIds()) ids.push_back(PROP_TAG(PT_UNSPECIFIED, id));
      allocatedTags = true;
    }
    LPMAPINAMEID* arr = nullptr;
    if (MAPIAllocateBuffer((ULONG)(std::max<size_t>(ids.size(), 1) * sizeof(LPMAPINAMEID)), (void**)&arr) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    bool errors = false;
    size_t outN = 0;
    std::vector<ULONG> keptTags;
    for (size_t k = 0; k < ids.size(); ++k) {
      ULONG id = PROP_ID(ids[k]);
      GUID guid{};
      ULONG kind = MNID_ID;
      LONG lid = 0;
      std::u16string name;
      bool found;
      // Ids below 0x8000 are not looked up; they get the PS_MAPI set and their own number as the
      // name.
      if (id < 0x8000) {
        guid = PS_MAPI;
        lid = (LONG)id;
        found = true;
      } else {
        found = db->NameFromId(id, guid, kind, lid, name);
      }
      // In a full listing a filtered name is dropped. For tags the caller gave it becomes a null
      // entry, since names must line up with tags: three tags with the second filtered give a
      // count of 3 and a null at index 1.
      if (found && guidFilter && !(guid == *guidFilter)) {
        if (allocatedTags) continue;
        found = false;
      }
      MAPINAMEID* nm = nullptr;
      // Everything is chained to arr, so a single MAPIFreeBuffer on it releases the names, GUIDs
      // and strings together.
      if (found && MAPIAllocateMore(sizeof(MAPINAMEID), arr, (void**)&nm) == S_OK &&
          MAPIAllocateMore(sizeof(GUID), arr, (void**)&nm->lpguid) == S_OK) {
        *nm->lpguid = guid;
        nm->ulKind = kind;
        if (kind == MNID_STRING) {
          // Two bytes per UTF-16 unit plus the terminator: a name of 3 units takes 8 bytes.
          if (MAPIAllocateMore((ULONG)((name.size() + 1) * 2), arr, (void**)&nm->Kind.lpwstrName) != S_OK) {
            nm = nullptr;
          } else {
            std::memcpy(nm->Kind.lpwstrName, name.c_str(), (name.size() + 1) * 2);
          }
        } else {
          nm->Kind.lID = lid;
        }
      } else {
        nm = nullptr;
      }
      if (!nm) errors = true;
      // outN can fall behind k when the filter drops entries, so both lists grow together here.
      arr[outN++] = nm;
      keptTags.push_back(ids[k]);
    }
    if (allocatedTags) {
      HRESULT hr = AllocTagArray(keptTags, tags);
      // The names have not been handed over yet, so they are freed here.
      if (FAILED(hr)) { MAPIFreeBuffer(arr); return hr; }
    }
    *count = (ULONG)outN;
    *names = arr;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

  STDMETHODIMP GetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) override {
    PW_FAULT(Name("GetIDsFromNames"));
    PW_FAULT("IMAPIProp::GetIDsFromNames");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    StoreDb* db = Names();
    if (!db) return MAPI_E_NO_SUPPORT;
    if (n == 0 || !names) return MAPI_E_NO_SUPPORT;  // listing every name is not offered
    if (n > 0x8000) return MAPI_E_INVALID_PARAMETER;
    std::vector<ULONG> tags(n);
    bool errors = false;
    for (ULONG k = 0; k < n; ++k) {
      ULONG id = 0;
      HRESULT hr = names[k] ? db->IdFromName(*names[k], (flags & MAPI_CREATE) != 0, &id) : MAPI_E_INVALID_PARAMETER;
      // These two concern the database and not one name, so the call ends with *out still null.
      if (hr == MAPI_E_DISK_ERROR || hr == MAPI_E_BUSY) return hr;
      // Any other failure marks just this slot with a PT_ERROR tag of id 0, keeping tag k in step
      // with name k. Without MAPI_CREATE the lookup is told not to add unknown names.
      if (FAILED(hr)) { tags[k] = PROP_TAG(PT_ERROR, 0); errors = true; }
      else tags[k] = PROP_TAG(PT_UNSPECIFIED, id);
    }
    HRESULT hr = AllocTagArray(tags, out);
    if (FAILED(hr)) return hr;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

 protected:
  // Hooks.
  virtual const char* Iface() = 0;
  virtual PropBag& Props() = 0;                        // the working properties (lock held)
  // Override this when looking needs less work than preparing the bag for a change; GetProps and
  // GetPropList read through it.
  virtual const PropBag& ReadProps() { return Props(); }  // the same, only looked at
  // Called with the lock held. A failure ends GetProps or GetPropList without a partial result.
  virtual HRESULT Gather(PropBag& computed) { (void)computed; return S_OK; }  // computed values
  // Ids accepted here are refused by SetProps and DeleteProps with MAPI_E_COMPUTED. It should
  // agree with what Gather supplies, because a stored value under the same id stays hidden.
  virtual bool IsComputed(ULONG id) { (void)id; return false; }
  virtual bool ReadOnly() { return false; }
  // Called with the lock held, after the bag has been changed; a failure becomes the result of the
  // call.
  virtual HRESULT OnChanged() { return S_OK; }
  virtual HRESULT DoSave(ULONG) { return S_OK; }
  // Null makes both named-property methods return MAPI_E_NO_SUPPORT.
  virtual StoreDb* Names() { return nullptr; }

  // Whether the running GetProps asked for the property (every property
  // when it named none); for computed values that cost a query.
  bool Wanted(ULONG tag) const {
    if (!wanted_) return true;
    for (ULONG k = 0; k < wanted_->cValues; ++k)
      if (PROP_ID(wanted_->aulPropTag[k]) == PROP_ID(tag)) return true;
    return false;
  }

  const char* Name(const char* method) {
    // The buffer belongs to the thread, so the returned pointer holds until the next Name call
    // there; copy the text to keep it longer.
    thread_local std::string s;
    s = std::string(Iface()) + "::" + method;
    return s.c_str();
  }

  std::recursive_mutex mu_;

 private:
  // Borrowed from the caller of GetProps and set only while Gather runs, under mu_. Null means
  // that everything is wanted.
  const SPropTagArray* wanted_ = nullptr;
};

// Property ids that no object of a store lets a client set or delete.
inline bool IsStandardComputed(ULONG id) {
  // Works on ids, so a tag matches whatever its type. PropBase does not call this itself; a class
  // has to use it in its IsComputed. Two properties with the same id cannot both be listed, as
  // duplicate case labels do not compile.
  switch (id) {
    case PROP_ID(PR_ENTRYID): case PROP_ID(PR_PARENT_ENTRYID): case PROP_ID(PR_STORE_ENTRYID):
    case PROP_ID(PR_STORE_RECORD_KEY): case PROP_ID(PR_RECORD_KEY): case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_ACCESS): case PROP_ID(PR_ACCESS_LEVEL): case PROP_ID(PR_MAPPING_SIGNATURE):
    case PROP_ID(PR_SUBFOLDERS): case PROP_ID(PR_OBJECT_TYPE): case PROP_ID(PR_LONGTERM_ENTRYID_FROM_TABLE):
    case PROP_ID(PR_CONTENT_COUNT): case PROP_ID(PR_CONTENT_UNREAD): case PROP_ID(PR_MDB_PROVIDER):
    case PROP_ID(PR_STORE_SUPPORT_MASK): case PROP_ID(PR_VALID_FOLDER_MASK):
    case PROP_ID(PR_IPM_SUBTREE_ENTRYID): case PROP_ID(PR_IPM_OUTBOX_ENTRYID):
    case PROP_ID(PR_IPM_WASTEBASKET_ENTRYID): case PROP_ID(PR_IPM_SENTMAIL_ENTRYID):
    case PROP_ID(PR_HASATTACH): case PROP_ID(PR_MESSAGE_SIZE): case PROP_ID(PR_DEPTH):
    case PROP_ID(PR_DEFAULT_STORE):
      return true;
    default:
      return false;
  }
}

}  // namespace pwmapi
