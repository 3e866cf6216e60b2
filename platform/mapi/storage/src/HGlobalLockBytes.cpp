// Lock bytes and streams over a global memory block.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "comimpl.h"
#include "olestorage.h"
#include "olestorage_internal.h"

namespace {

// Grows or shrinks the block; false when the memory is not there.
bool ResizeBlock(HGLOBAL& h, ULONGLONG size) {
  // The limit is tested on the 64-bit size, before the cast to SIZE_T could cut it down.
  if (size > OleStorage::kMaxFileBytes * 4) return false;
  // Zero-filling matters when a write starts past the end, because the skipped gap must read back
  // as zeros.
  HGLOBAL n = GlobalReAlloc(h, static_cast<SIZE_T>(size), GMEM_MOVEABLE | GMEM_ZEROINIT);
  if (!n) return false;
  // Resizing a fixed block can change its handle, so the caller's copy is replaced through the
  // reference.
  h = n;
  return true;
}

// Offset-addressed access to the block. It caches neither size nor data pointer: a resize may move
// the data, so each call asks for the size again and uses the pointer only between GlobalLock and
// GlobalUnlock.
class HGlobalLockBytes final : public ComObject<ILockBytes, IID_ILockBytes> {
 public:
  HGlobalLockBytes(HGLOBAL h, bool del) : h_(h), delete_(del) {}
  ~HGlobalLockBytes() {
    // By now h_ holds the handle left by the last resize, not necessarily the one passed in.
    if (delete_) GlobalFree(h_);
  }
  HGLOBAL Handle() const { return h_; }


  STDMETHODIMP ReadAt(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    SIZE_T size = GlobalSize(h_);
    // Reading at or past the end succeeds with zero bytes. This also covers an empty block, whose
    // GlobalLock would return null, and keeps the subtraction below from wrapping.
    if (off.QuadPart >= size || cb == 0) return S_OK;
    // A read may come up short: 5 bytes asked at offset 8 of a 10-byte block gives 2.
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(cb, size - off.QuadPart));
    auto* p = static_cast<const BYTE*>(GlobalLock(h_));
    if (!p) return STG_E_READFAULT;
    std::memcpy(pv, p + off.QuadPart, n);
    GlobalUnlock(h_);
    if (read) *read = n;
    return S_OK;
  }
  STDMETHODIMP WriteAt(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    ULONGLONG end = off.QuadPart + cb;
    // The unsigned sum wraps on overflow: offset 2^64 - 1 plus 2 bytes gives 1, which is below the
    // offset and is refused.
    if (end < off.QuadPart) return STG_E_MEDIUMFULL;
    if (end > GlobalSize(h_) && !ResizeBlock(h_, end)) return STG_E_MEDIUMFULL;
    auto* p = static_cast<BYTE*>(GlobalLock(h_));
    if (!p) return STG_E_WRITEFAULT;
    std::memcpy(p + off.QuadPart, pv, cb);
    GlobalUnlock(h_);
    if (written) *written = cb;
    return S_OK;
  }
  STDMETHODIMP Flush() override { return S_OK; }
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override {
    if (cb.QuadPart == GlobalSize(h_)) return S_OK;
    return ResizeBlock(h_, cb.QuadPart) ? S_OK : STG_E_MEDIUMFULL;
  }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    std::memset(st, 0, sizeof(*st));
    st->type = STGTY_LOCKBYTES;
    st->cbSize.QuadPart = GlobalSize(h_);
    return S_OK;
  }

 private:
  HGLOBAL h_;
  bool delete_;
};

// Sequential counterpart with its own position. Two streams over the same handle share the bytes
// but not the position.
class HGlobalStream final : public ComObject<IStream, IID_IStream, IID_ISequentialStream> {
 public:
  HGlobalStream(HGLOBAL h, bool del) : h_(h), delete_(del) {}
  ~HGlobalStream() {
    if (delete_) GlobalFree(h_);
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override {
    ULONG n = 0;
    // n stays zero when the read fails, so the position advances only by bytes really copied.
    HRESULT hr = bytes_.ReadAt(h_, pos_, pv, cb, &n);
    pos_ += n;
    if (read) *read = n;
    return hr;
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    ULONGLONG end = pos_ + cb;
    // Writes grow the block but never shrink it. With 4 bytes stored and the position at 6,
    // writing 3 bytes makes the size 9 and leaves bytes 4 and 5 zero.
    if (end > GlobalSize(h_) && !ResizeBlock(h_, end)) return STG_E_MEDIUMFULL;
    auto* p = static_cast<BYTE*>(GlobalLock(h_));
    if (!p) return STG_E_WRITEFAULT;
    std::memcpy(p + pos_, pv, cb);
    GlobalUnlock(h_);
    // Moved only after the copy, so a failed write leaves the position where it was.
    pos_ = end;
    if (written) *written = cb;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    // An unknown origin maps to -1, which the next check rejects. With 10 bytes stored, seeking -3
    // from the end lands on 7.
    LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                    : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(GlobalSize(h_))
                                                : -1;
    if (base < 0) return STG_E_INVALIDFUNCTION;
    LONGLONG p = base + move.QuadPart;
    if (p < 0) return STG_E_INVALIDFUNCTION;
    // A position past the end is accepted and does not change the size; the block grows only at
    // the next non-empty Write.
    pos_ = static_cast<ULONGLONG>(p);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  // The position is left alone, so after shrinking below it reads return zero bytes until a seek
  // or a write.
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override { return ResizeBlock(h_, cb.QuadPart) ? S_OK : STG_E_MEDIUMFULL; }
  STDMETHODIMP CopyTo(IStream* dst, ULARGE_INTEGER cb, ULARGE_INTEGER* pRead, ULARGE_INTEGER* pWritten) override {
    return OleStorage::CopyStreamBytes(this, dst, cb, pRead, pWritten);
  }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    std::memset(st, 0, sizeof(*st));
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = GlobalSize(h_);
    return S_OK;
  }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // Takes the handle on each call instead of storing it, since a resize may replace h_. The read
  // pointer must not be null here.
  struct Reader {
    HRESULT ReadAt(HGLOBAL h, ULONGLONG off, void* pv, ULONG cb, ULONG* read) {
      *read = 0;
      if (!pv && cb) return STG_E_INVALIDPOINTER;
      SIZE_T size = GlobalSize(h);
      if (off >= size || cb == 0) return S_OK;
      ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(cb, size - off));
      auto* p = static_cast<const BYTE*>(GlobalLock(h));
      if (!p) return STG_E_READFAULT;
      std::memcpy(pv, p + off, n);
      GlobalUnlock(h);
      *read = n;
      return S_OK;
    }
  } bytes_;
  HGLOBAL h_;
  bool delete_;
  ULONGLONG pos_ = 0;
};

}  // namespace

// A null handle means starting with an empty moveable block that grows on the first write. A
// handle that is not registered is refused before any object is built.
HRESULT CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, ILockBytes** pplkbyt) {
  if (!pplkbyt) return E_INVALIDARG;
  *pplkbyt = nullptr;
  if (!hGlobal) {
    hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
  } else if (!OleStorage::IsGlobalHandle(hGlobal)) {
    return E_INVALIDARG;
  }
  auto* lb = new (std::nothrow) HGlobalLockBytes(hGlobal, fDeleteOnRelease != FALSE);
  if (!lb) return E_OUTOFMEMORY;
  *pplkbyt = lb;
  return S_OK;
}

HRESULT GetHGlobalFromILockBytes(ILockBytes* plkbyt, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  // The cast yields null for a null pointer or for another ILockBytes implementation, and both are
  // refused.
  auto* lb = dynamic_cast<HGlobalLockBytes*>(plkbyt);
  if (!lb) return E_INVALIDARG;
  *phglobal = lb->Handle();
  // Ownership does not pass to the caller: if the object was created with delete on release, its
  // destructor still frees this block.
  return S_OK;
}

// Follows the same handle and ownership rules as the lock bytes version. The stream starts at
// position 0 and takes its size from the block, so existing contents can be read at once.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (!hGlobal) {
    hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
  } else if (!OleStorage::IsGlobalHandle(hGlobal)) {
    return E_INVALIDARG;
  }
  auto* s = new (std::nothrow) HGlobalStream(hGlobal, fDeleteOnRelease != FALSE);
  if (!s) return E_OUTOFMEMORY;
  *ppstm = s;
  return S_OK;
}
