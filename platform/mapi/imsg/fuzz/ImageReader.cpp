/*
 * Runs an item image through the whole reading path: the bytes go into global memory, are opened
 * as a compound file and then as a message, and the parts read are thrown away. The three
 * allocation functions are handed to the message as its callbacks, and the readers here free what
 * it returns with FreeBuffer, so they must agree on the Header in front of each buffer.
 * ReadMessage calls itself for embedded messages.
 */
#include "ImageReader.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "mapitags.h"
#include "olestorage.h"

namespace ImsgFuzz {
namespace {

// Lies just before the pointer the caller gets. The padding makes its size a multiple of the
// strictest alignment, so the caller's part is aligned like the block itself.
struct Header {
  std::vector<void*>* more;
  max_align_t pad;
};

// Valid only for pointers from AllocateBuffer; a block from AllocateMore has no Header and cannot
// be a parent.
Header* HeaderOf(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header)); }

}  // namespace

SCODE AllocateBuffer(ULONG cb, LPVOID* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  auto* h = static_cast<Header*>(std::calloc(1, sizeof(Header) + cb));
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  h->more = new (std::nothrow) std::vector<void*>;
  if (!h->more) {
    std::free(h);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  *out = reinterpret_cast<char*>(h) + sizeof(Header);
  return S_OK;
}

SCODE AllocateMore(ULONG cb, LPVOID parent, LPVOID* out) {
  if (!out || !parent) return MAPI_E_INVALID_PARAMETER;
  // A request for 0 bytes takes 1, since calloc may answer null for 0 and that would look like a
  // failure.
  void* p = std::calloc(1, cb ? cb : 1);
  if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
  HeaderOf(parent)->more->push_back(p);
  *out = p;
  return S_OK;
}

ULONG FreeBuffer(LPVOID p) {
  if (!p) return 0;
  Header* h = HeaderOf(p);
  for (void* m : *h->more) std::free(m);
  delete h->more;
  std::free(h);
  return 0;
}

namespace {

void ReadAllProps(IMAPIProp* obj) {
  ULONG n = 0;
  LPSPropValue vals = nullptr;
  if (SUCCEEDED(obj->GetProps(nullptr, 0, &n, &vals))) FreeBuffer(vals);
  LPSPropTagArray tags = nullptr;
  if (SUCCEEDED(obj->GetPropList(0, &tags))) {
    // Ask for every string in the other width too.
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG t = tags->aulPropTag[i];
      if (PROP_TYPE(t) == PT_UNICODE) tags->aulPropTag[i] = CHANGE_PROP_TYPE(t, PT_STRING8);
    }
    if (SUCCEEDED(obj->GetProps(tags, 0, &n, &vals))) FreeBuffer(vals);
    FreeBuffer(tags);
  }
  LPSPropTagArray named = nullptr;
  ULONG count = 0;
  LPMAPINAMEID* names = nullptr;
  if (SUCCEEDED(obj->GetNamesFromIDs(&named, nullptr, 0, &count, &names))) {
    FreeBuffer(names);
    FreeBuffer(named);
  }
}

// A row's properties are a block of their own and must be freed before the row set that points to
// them.
void ReadTable(IMAPITable* t) {
  LPSRowSet rows = nullptr;
  if (SUCCEEDED(t->QueryRows(0x7FFFFFFF, 0, &rows)) && rows) {
    for (ULONG r = 0; r < rows->cRows; ++r) FreeBuffer(rows->aRow[r].lpProps);
    FreeBuffer(rows);
  }
}

void ReadMessage(IMessage* msg, int depth) {
  ReadAllProps(msg);
  IMAPITable* t = nullptr;
  if (SUCCEEDED(msg->GetRecipientTable(0, &t))) {
    ReadTable(t);
    t->Release();
  }
  if (FAILED(msg->GetAttachmentTable(0, &t))) return;
  SizedSPropTagArray(1, cols) = {1, {PR_ATTACH_NUM}};
  LPSRowSet rows = nullptr;
  if (SUCCEEDED(t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0)) &&
      SUCCEEDED(t->QueryRows(0x7FFFFFFF, 0, &rows)) && rows) {
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SPropValue& v = rows->aRow[r].lpProps[0];
      IAttach* a = nullptr;
      // The tag is checked because a row can hold an error in place of the number.
      if (v.ulPropTag == PR_ATTACH_NUM && SUCCEEDED(msg->OpenAttach(v.Value.l, nullptr, 0, &a))) {
        ReadAllProps(a);
        IUnknown* emb = nullptr;
        // The depth limit bounds the recursion on nested messages.
        if (depth < 32 && SUCCEEDED(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &emb))) {
          ReadMessage(static_cast<IMessage*>(emb), depth + 1);
          emb->Release();
        }
        a->Release();
      }
      FreeBuffer(rows->aRow[r].lpProps);
    }
    FreeBuffer(rows);
  }
  t->Release();
}

}  // namespace

HRESULT ReadImage(const uint8_t* data, size_t size) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!h) return E_OUTOFMEMORY;
  if (size) {
    void* p = GlobalLock(h);
    std::memcpy(p, data, size);
    GlobalUnlock(h);
  }
  ILockBytes* lb = nullptr;
  // FALSE leaves the memory with the caller, so it is freed at the end, after the message, storage
  // and lock bytes that rest on it.
  HRESULT hr = CreateILockBytesOnHGlobal(h, FALSE, &lb);
  IStorage* stg = nullptr;
  if (SUCCEEDED(hr)) hr = StgOpenStorageOnILockBytes(lb, nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg);
  LPMSGSESS sess = nullptr;
  if (SUCCEEDED(hr)) {
    CLSID id{};
    ReadClassStg(stg, &id);
    hr = ImsgOpenIMsgSession(nullptr, 0, &sess);
  }
  IMessage* msg = nullptr;
  if (SUCCEEDED(hr))
    hr = ImsgOpenIMsgOnIStg(sess, AllocateBuffer, AllocateMore, FreeBuffer, nullptr, nullptr, stg, nullptr, 0, 0, &msg);
  if (SUCCEEDED(hr)) {
    ReadMessage(msg, 0);
    msg->Release();
  }
  if (sess) ImsgCloseIMsgSession(sess);
  if (stg) stg->Release();
  if (lb) lb->Release();
  GlobalFree(h);
  return hr;
}

}  // namespace ImsgFuzz
