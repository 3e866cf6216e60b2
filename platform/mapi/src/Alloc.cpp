// The MAPI allocator: a buffer from MAPIAllocateBuffer owns every block
// chained to it with MAPIAllocateMore; freeing it frees them all.
#include "Internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Hands out memory with a hidden header in front of each block and frees whole groups of blocks
// through their root. The header carries this tag, which MAPIAllocateMore and MAPIFreeBuffer check
// before they use the other fields. The helpers for row sets and address lists build on that, and
// a separate IMalloc object serves the plain C heap.
const uint64_t kMagic = 0x4D41504942554621ull;  // "MAPIBUF!"

// The alignment makes the size a multiple of 16 (with 8-byte pointers 4 * 8 = 32), so the caller's
// bytes behind it stay as well aligned as malloc's own.
struct alignas(16) Header {
  uint64_t magic;
  Header* root;                   // null for a root block
  std::vector<void*>* children;   // root only
  std::mutex* lock;               // root only
};

Header* HeaderOf(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header)); }

void* AllocBlock(ULONG cb, Header* root) {
  // Also answers null for sizes close to 2 GB and above, which callers report as out of memory.
  if (cb > 0x7FFFFFF0u) return nullptr;
  // A request for 0 bytes still gets a block of its own.
  void* raw = std::malloc(sizeof(Header) + (cb ? cb : 1));
  if (!raw) return nullptr;
  Header* h = static_cast<Header*>(raw);
  h->magic = kMagic;
  h->root = root;
  h->children = nullptr;
  h->lock = nullptr;
  return static_cast<char*>(raw) + sizeof(Header);
}

}  // namespace

extern "C" SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  void* p = AllocBlock(cbSize, nullptr);
  if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
  Header* h = HeaderOf(p);
  // The nothrow form turns a failed allocation into null, so no exception leaves this C function.
  h->children = new (std::nothrow) std::vector<void*>();
  h->lock = new (std::nothrow) std::mutex();
  if (!h->children || !h->lock) {
    delete h->children;
    delete h->lock;
    std::free(h);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  *lppBuffer = p;
  return S_OK;
}

extern "C" SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (!lpObject) return MAPIAllocateBuffer(cbSize, lppBuffer);
  Header* h = HeaderOf(lpObject);
  if (h->magic != kMagic) return MAPI_E_INVALID_PARAMETER;
  // The group stays flat: with B chained to A, chaining C to B records C under A. One loop over
  // the root's children then frees everything.
  Header* root = h->root ? h->root : h;  // a chained block hands on to its root
  void* p = AllocBlock(cbSize, root);
  if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
  // Lets several threads chain to one buffer at once. MAPIFreeBuffer does not take this lock, so
  // the buffer may be freed only when no thread still adds to it.
  std::lock_guard<std::mutex> g(*root->lock);
  try {
    // Stores the header's address, which is what malloc returned and what free needs, not the
    // caller's pointer.
    root->children->push_back(HeaderOf(p));
  } catch (...) {
    std::free(HeaderOf(p));
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  *lppBuffer = p;
  return S_OK;
}

extern "C" ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!lpBuffer) return S_OK;
  Header* h = HeaderOf(lpBuffer);
  // A chained block is refused and left as it is; it goes when its root is freed.
  if (h->magic != kMagic || h->root) return (ULONG)MAPI_E_INVALID_PARAMETER;  // only roots are freed
  for (void* c : *h->children) {
    static_cast<Header*>(c)->magic = 0;
    std::free(c);
  }
  delete h->children;
  delete h->lock;
  h->magic = 0;
  std::free(h);
  return S_OK;
}

extern "C" void FreeProws(LPSRowSet lpRows) {
  if (!lpRows) return;
  // The rows go first, because their pointers lie inside the row set. A null lpProps is fine:
  // MAPIFreeBuffer ignores it.
  for (ULONG r = 0; r < lpRows->cRows; ++r) MAPIFreeBuffer(lpRows->aRow[r].lpProps);
  MAPIFreeBuffer(lpRows);
}

extern "C" void FreePadrlist(LPADRLIST lpAdrlist) {
  if (!lpAdrlist) return;
  for (ULONG r = 0; r < lpAdrlist->cEntries; ++r) MAPIFreeBuffer(lpAdrlist->aEntries[r].rgPropVals);
  MAPIFreeBuffer(lpAdrlist);
}

extern "C" LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
  if (!lpPropArray) return nullptr;
  for (ULONG k = 0; k < cValues; ++k) {
    if (lpPropArray[k].ulPropTag == ulPropTag) return &lpPropArray[k];
    // A tag of type PT_UNSPECIFIED matches by id alone: 0x30010000 finds 0x3001001F. The first
    // match in the array wins.
    if (PROP_TYPE(ulPropTag) == PT_UNSPECIFIED && PROP_ID(lpPropArray[k].ulPropTag) == PROP_ID(ulPropTag))
      return &lpPropArray[k];
  }
  return nullptr;
}

namespace {
// The default allocator: the C heap.
class DefaultMalloc : public IMalloc {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMalloc) { *ppv = this; return S_OK; }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The constant counts never reach 0, so unbalanced AddRef and Release calls do no harm.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }   // static object
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(void*) Alloc(SIZE_T cb) override { return std::malloc(cb ? cb : 1); }
  STDMETHODIMP_(void*) Realloc(void* pv, SIZE_T cb) override { return std::realloc(pv, cb); }
  // Only for memory from Alloc or Realloc. A MAPIAllocateBuffer pointer lies behind its header and
  // is not an address the C heap knows.
  STDMETHODIMP_(void) Free(void* pv) override { std::free(pv); }
  // -1 means that the size is not known; DidAlloc likewise answers -1 for "cannot tell".
  STDMETHODIMP_(SIZE_T) GetSize(void*) override { return (SIZE_T)-1; }
  STDMETHODIMP_(int) DidAlloc(void*) override { return -1; }
  STDMETHODIMP_(void) HeapMinimize() override {}
};
DefaultMalloc g_malloc;
}  // namespace

extern "C" LPMALLOC MAPIGetDefaultMalloc(void) { return &g_malloc; }
