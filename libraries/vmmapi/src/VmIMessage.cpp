/*
 * Turns a whole MAPI message into a compound-file image and back, with the image held in a memory
 * buffer or a disk file. Storing creates a storage, opens a message on top of it, copies the
 * source in, saves that message and then commits the storage. Loading opens the storage from lock
 * bytes, opens the message in it and copies that into the target. The handles of one such
 * operation sit in one ImageParts, whose destructor cleans up after a return or a throw alike. The
 * store and load methods of VmIMessage do nothing when it holds no interface, and failures are
 * thrown as exceptions.
 */
#include "VmIMessage.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VmExceptionCommon.h"
#include "comimpl.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "olestorage.h"
#include "textconv.h"

// OpenIMsgOnIStg wants plain function pointers for its memory work, so these three forward to the
// module singleton. They belong together: a block must be freed by the same MAPI that allocated
// it.
SCODE VmMAPIAllocateBufferCallback(ULONG cbSize, LPVOID* lppBuffer) {
  return VmMAPIModule::Instance().MAPIAllocateBuffer(cbSize, lppBuffer);
}
SCODE VmMAPIAllocateMoreCallback(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  return VmMAPIModule::Instance().MAPIAllocateMore(cbSize, lpObject, lppBuffer);
}
ULONG VmMAPIFreeBufferCallback(LPVOID lpBuffer) { return VmMAPIModule::Instance().MAPIFreeBuffer(lpBuffer); }

namespace {

// The method argument must be a string literal, since it is joined to the class prefix at compile
// time. Helpers that receive the method name as a pointer therefore build the exception
// themselves.
#define VM_THROW_MESSAGE(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "VmMessage", "VmIMessage::" method, __LINE__)

const char kCopyFailed[] = "CopyTo structured storage failed. Possible reasons: 1. E-Mail too big  2. TEMP-folder full.";

// What one image operation holds; released in reverse order on every path.
struct ImageParts {
  CComPtr<ILockBytes> lockBytes;
  CComPtr<IStorage> storage;
  CComPtr<IMalloc> malloc;
  LPMSGSESS session = nullptr;
  CComPtr<IMessage> message;
  HGLOBAL block = nullptr;

  // The message has to go before its session is closed, and the storage before the lock bytes it
  // works through. The memory block goes last, because LoadFromFile creates its lock bytes with
  // the option that leaves the block to the caller.
  ~ImageParts() {
    message.Release();
    if (session) VmMAPIModule::Instance().CloseIMsgSession(session);
    session = nullptr;
    malloc.Release();
    storage.Release();
    lockBytes.Release();
    if (block) GlobalFree(block);
  }
};

// Needs parts.storage to be open already. Whatever was obtained before a throw stays in parts, so
// its destructor does the cleanup. With flags left at 0 the message is opened without
// IMSG_NO_ISTG_COMMIT, as the loading side does.
void OpenSessionAndMessage(ImageParts& parts, const char* method, ULONG flags = 0) {
  VmMAPIModule& mapi = VmMAPIModule::Instance();
  // StoreInMemory has set the allocator by now; attaching a second one over it would be wasted
  // work.
  if (!parts.malloc) parts.malloc.Attach(mapi.MAPIGetDefaultMalloc());
  HRESULT hr = mapi.OpenIMsgSession(parts.malloc, 0, &parts.session);
  // A success code with a null result is also an error, and E_FAIL then replaces the code so that
  // the exception does not carry S_OK.
  if (FAILED(hr) || !parts.session)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "OpenIMsgSession failed.", "VmMessage", method, __LINE__);
  hr = mapi.OpenIMsgOnIStg(parts.session, &VmMAPIAllocateBufferCallback, &VmMAPIAllocateMoreCallback,
                           &VmMAPIFreeBufferCallback, parts.malloc, nullptr, parts.storage, nullptr, 0, flags,
                           &parts.message);
  if (FAILED(hr) || !parts.message)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "OpenIMsgOnIStg failed.", "VmMessage", method, __LINE__);
}

// Copies the source message into the image's message and commits the
// storage. Only a saved and committed image is a whole item. The image's
// message is let go before the one commit, so that its copy of the item is
// gone by the time the compound file is written.
void WriteImage(IMessage* source, ImageParts& parts, const char* method) {
  // With IMSG_NO_ISTG_COMMIT, saving the message leaves the storage uncommitted, so the Commit
  // further down is the single point at which the image becomes complete.
  OpenSessionAndMessage(parts, method, IMSG_NO_ISTG_COMMIT);
  WriteClassStg(parts.storage, CLSID_MailMessage);
  // PR_ACCESS tells what the caller may do with the source object and is not content, so it stays
  // out of the image.
  SizedSPropTagArray(1, excluded) = {1, {PR_ACCESS}};
  HRESULT hr = source->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&excluded), 0, nullptr, &IID_IMessage,
                              parts.message, 0, nullptr);
  if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, kCopyFailed, "VmMessage", method, __LINE__);
  hr = parts.message->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "SaveChanges on structured storage failed.", "VmMessage", method, __LINE__);
  parts.message.Release();
  VmMAPIModule::Instance().CloseIMsgSession(parts.session);
  // Cleared so that the destructor of ImageParts does not close the same session again if Commit
  // fails, or later on the normal way out.
  parts.session = nullptr;
  hr = parts.storage->Commit(STGC_DEFAULT);
  if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, "Commit on storage failed.", "VmMessage", method, __LINE__);
}

// Lock bytes over an image buffer: an image is written straight into the
// buffer that is handed on, and read where it lies, never copied into a
// block of its own first. A read-only one refuses writes.
class CBufferLockBytes final : public ComObject<ILockBytes, IID_ILockBytes> {
 public:
  // Exactly one of the two pointers is expected to be set. Both are raw and hold no reference, so
  // the buffer must outlive this object. m_buffer serves reads in both modes, while a null
  // m_writable marks the read-only mode.
  CBufferLockBytes(VmMemoryBuffer* writable, const VmMemoryBuffer* readable)
      : m_writable(writable), m_buffer(writable ? writable : readable) {}

  STDMETHODIMP ReadAt(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    DWORD size = m_buffer->GetSize();
    // Reading at or past the end is a success with zero bytes, not an error.
    if (off.QuadPart >= size || cb == 0) return S_OK;
    // Cuts the request at the end of the data: with 1000 bytes in the buffer, 512 bytes asked at
    // offset 900 give 100.
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(cb, size - off.QuadPart));
    std::memcpy(pv, m_buffer->GetData() + off.QuadPart, n);
    if (read) *read = n;
    return S_OK;
  }
  STDMETHODIMP WriteAt(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!m_writable) return STG_E_ACCESSDENIED;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    // The buffer keeps one spare byte beyond its data.
    if (off.QuadPart + cb >= 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    // A write may start beyond the present end, so the gap is filled with zeros first. If the
    // offset lies inside the data, Extend does nothing.
    HRESULT hr = Extend(off.QuadPart);
    if (FAILED(hr)) return hr;
    // Exceptions must not cross a COM interface, so running out of memory is turned into a storage
    // error code that the compound file code understands.
    try {
      m_writable->SetPosition(static_cast<DWORD>(off.QuadPart));
      m_writable->Write(pv, cb);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    if (written) *written = cb;
    return S_OK;
  }
  // Written bytes are in the buffer as soon as WriteAt returns, so there is nothing left to push
  // out.
  STDMETHODIMP Flush() override { return S_OK; }
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override {
    if (!m_writable) return STG_E_ACCESSDENIED;
    if (cb.QuadPart >= 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    if (cb.QuadPart < m_writable->GetSize()) {
      m_writable->Truncate(static_cast<DWORD>(cb.QuadPart));
      return S_OK;
    }
    return Extend(cb.QuadPart);
  }
  // Region locking is not offered. Stat agrees with this, as it leaves the field for supported
  // locks at zero.
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    std::memset(st, 0, sizeof(*st));
    st->type = STGTY_LOCKBYTES;
    st->cbSize.QuadPart = m_buffer->GetSize();
    return S_OK;
  }

 private:
  // Zero bytes up to size where the buffer is shorter.
  HRESULT Extend(ULONGLONG size) {
    // Growing goes in blocks of at most 4096 bytes. From 10 bytes to 5000, the loop writes 4096
    // zeros and then 894.
    static const BYTE zeros[4096] = {};
    try {
      while (m_writable->GetSize() < size) {
        m_writable->SetPosition(m_writable->GetSize());
        m_writable->Write(zeros, static_cast<DWORD>(std::min<ULONGLONG>(sizeof(zeros), size - m_writable->GetSize())));
      }
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  VmMemoryBuffer* m_writable;
  const VmMemoryBuffer* m_buffer;
};

// Opens the image held by the lock bytes as a message.
void OpenImage(ImageParts& parts, const char* method) {
  // No read-write flag is given, so the storage is opened for reading only, which fits the
  // read-only lock bytes of the in-memory images.
  HRESULT hr = StgOpenStorageOnILockBytes(parts.lockBytes, nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &parts.storage);
  // An image that opens without a storage is as broken as one that fails.
  if (FAILED(hr) || !parts.storage)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : STG_E_INVALIDHEADER, "StgOpenStorageOnILockBytes failed",
                                 "VmMessage", method, __LINE__);
  CLSID clsid;
  ReadClassStg(parts.storage, &clsid);
  OpenSessionAndMessage(parts, method);
}

// Copies the opened image's message into the target message.
void CopyImage(IMessage* target, ImageParts& parts, const char* method) {
  SizedSPropTagArray(1, excluded) = {1, {PR_ACCESS}};
  HRESULT hr = parts.message->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&excluded), 0, nullptr,
                                     &IID_IMessage, target, 0, nullptr);
  if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, kCopyFailed, "VmMessage", method, __LINE__);
}

// The one-shot load. VmMessageImage uses the two halves apart, so that an image opened once can be
// copied into several messages.
void ReadImage(IMessage* target, ImageParts& parts, const char* method) {
  OpenImage(parts, method);
  CopyImage(target, parts, method);
}

// The caller owns the returned handle. A null source only reserves the block and leaves its
// contents unset, which is how LoadFromFile uses it before reading the file into it.
HGLOBAL CopyToGlobal(const void* bytes, SIZE_T size, SIZE_T blockSize) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, blockSize);
  if (!block) return nullptr;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return nullptr;
  }
  if (bytes && size) std::memcpy(p, bytes, size);
  GlobalUnlock(block);
  return block;
}

}  // namespace

CRefCountPtr<VmMemoryBuffer> VmIMessage::StoreInMemory() {
  CRefCountPtr<VmMemoryBuffer> result;
  if (!this->p) return result;
  // Declared before parts, so that the lock bytes, which keep only a raw pointer to the buffer,
  // are destroyed first.
  CRefCountPtr<VmMemoryBuffer> buffer(new VmMemoryBuffer());
  // The compound file is written in large pieces; grow in large steps.
  buffer->SetGrowStep(1 << 20);
  ImageParts parts;
  parts.lockBytes.Attach(new CBufferLockBytes(buffer, nullptr));
  parts.malloc.Attach(VmMAPIModule::Instance().MAPIGetDefaultMalloc());
  HRESULT hr = StgCreateDocfileOnILockBytes(parts.lockBytes, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0,
                                            &parts.storage);
  if (FAILED(hr) || !parts.storage) VM_THROW_MESSAGE(FAILED(hr) ? hr : E_FAIL, "StgCreateDocfile failed.", "StoreInMemory");
  WriteImage(this->p, parts, "VmIMessage::StoreInMemory");
  // Writes moved the buffer's position about, so it is set back to the start for whoever reads the
  // image next.
  buffer->Rewind();
  result = buffer;
  return result;
}

void VmIMessage::LoadFromMemory(const VmMemoryBuffer& image) {
  if (!this->p) return;
  if (image.GetSize() == 0 || !image.GetData())
    throw Error::VmExceptionText("MAPI Message data is empty.", "", 0);
  ImageParts parts;
  parts.lockBytes.Attach(new CBufferLockBytes(nullptr, &image));
  ReadImage(this->p, parts, "VmIMessage::LoadFromMemory");
}

struct VmMessageImage::Parts : ImageParts {};

// m_image keeps the buffer alive for as long as the opened storage reads from it, since the lock
// bytes hold no reference of their own.
VmMessageImage::VmMessageImage(const CRefCountPtr<VmMemoryBuffer>& image) : m_image(image), m_parts(new Parts) {
  if (!image || image->GetSize() == 0 || !image->GetData())
    throw Error::VmExceptionText("MAPI Message data is empty.", "", 0);
  m_parts->lockBytes.Attach(new CBufferLockBytes(nullptr, image.Get()));
  OpenImage(*m_parts, "VmMessageImage::VmMessageImage");
}

// Defined here because Parts is a complete type only from this file on, and destroying it needs
// the full type.
VmMessageImage::~VmMessageImage() = default;

void VmMessageImage::CopyInto(VmIMessage& target) {
  if (target.p) CopyImage(target.p, *m_parts, "VmMessageImage::CopyInto");
}

void VmIMessage::StoreInFile(const std::string& path) {
  if (!this->p) return;
  std::u16string widePath = Platform::Utf8ToUtf16(path);
  ImageParts parts;
  // STGM_CREATE replaces a file already at that path. The storage is transacted, so the message
  // reaches it with the Commit in WriteImage.
  HRESULT hr = StgCreateDocfile(reinterpret_cast<const OLECHAR*>(widePath.c_str()),
                                STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &parts.storage);
  if (FAILED(hr) || !parts.storage) VM_THROW_MESSAGE(FAILED(hr) ? hr : E_FAIL, "StgCreateDocfile failed.", "StoreInFile");
  WriteImage(this->p, parts, "VmIMessage::StoreInFile");
}

void VmIMessage::LoadFromFile(const std::string& path) {
  if (!this->p) return;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    char text[1200];
    std::snprintf(text, sizeof(text), "Error during opening file: %s", path.c_str());
    throw Error::VmExceptionCommon(errno, text, "VmMessage", "VmIMessage::LoadFromFile", __LINE__);
  }
  struct FileCloser {
    FILE* f;
    ~FileCloser() { std::fclose(f); }
  } closer{file};
  // Stays at -1 if the seek fails, and ftell also reports failure as -1, so one test for a
  // negative size covers both.
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
    throw Error::VmExceptionCommon(errno, "Failed to read file.", "VmMessage", "VmIMessage::LoadFromFile", __LINE__);
  if (size == 0) throw Error::VmExceptionText("File is empty.", "VmMessage", "VmIMessage::LoadFromFile", __LINE__);
  // Checked before the allocation, so an oversized file is refused without reserving memory for
  // it.
  if (static_cast<ULONGLONG>(size) > OleStorage::kMaxFileBytes)
    throw Error::VmExceptionCommon(EFBIG, "Failed to read file.", "VmMessage", "VmIMessage::LoadFromFile", __LINE__);

  ImageParts parts;
  parts.block = CopyToGlobal(nullptr, 0, static_cast<SIZE_T>(size));
  if (!parts.block)
    VM_THROW_MESSAGE(E_OUTOFMEMORY, "Failed to allocate memory for MAPI message data.", "LoadFromFile");
  void* bytes = GlobalLock(parts.block);
  size_t got = bytes ? std::fread(bytes, 1, static_cast<size_t>(size), file) : 0;
  GlobalUnlock(parts.block);
  // A short read would leave the tail of the block unset, so it is an error. Reaching the end of
  // the file early need not set errno, hence EIO as the fallback.
  if (got != static_cast<size_t>(size))
    throw Error::VmExceptionCommon(errno ? errno : EIO, "Failed to read file.", "VmMessage",
                                   "VmIMessage::LoadFromFile", __LINE__);
  // FALSE keeps ownership of the block with parts, which frees it after the lock bytes are
  // released.
  HRESULT hr = CreateILockBytesOnHGlobal(parts.block, FALSE, &parts.lockBytes);
  if (FAILED(hr) || !parts.lockBytes)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "CreateILockBytesOnHGlobal failed.", "VmMessage",
                                 "VmIMessage::LoadFromFile", __LINE__);
  ReadImage(this->p, parts, "VmIMessage::LoadFromFile");
}
