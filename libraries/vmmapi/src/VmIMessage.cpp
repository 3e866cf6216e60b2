#include "VmIMessage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VmExceptionCommon.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "olestorage.h"
#include "textconv.h"

SCODE VmMAPIAllocateBufferCallback(ULONG cbSize, LPVOID* lppBuffer) {
  return VmMAPIModule::Instance().MAPIAllocateBuffer(cbSize, lppBuffer);
}
SCODE VmMAPIAllocateMoreCallback(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  return VmMAPIModule::Instance().MAPIAllocateMore(cbSize, lpObject, lppBuffer);
}
ULONG VmMAPIFreeBufferCallback(LPVOID lpBuffer) { return VmMAPIModule::Instance().MAPIFreeBuffer(lpBuffer); }

namespace {

#define VM_THROW_MESSAGE(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "VmMessage", "VmIMessage::" method, __LINE__)

const char kCopyFailed[] = "CopyTo structured storage failed. Possible reasons: 1. E-Mail too big  2. TEMP-folder full.";
constexpr ULONG kReadChunk = 16384;

// What one image operation holds; released in reverse order on every path.
struct ImageParts {
  CComPtr<ILockBytes> lockBytes;
  CComPtr<IStorage> storage;
  CComPtr<IMalloc> malloc;
  LPMSGSESS session = nullptr;
  CComPtr<IMessage> message;
  HGLOBAL block = nullptr;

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

void OpenSessionAndMessage(ImageParts& parts, const char* method) {
  VmMAPIModule& mapi = VmMAPIModule::Instance();
  if (!parts.malloc) parts.malloc.Attach(mapi.MAPIGetDefaultMalloc());
  HRESULT hr = mapi.OpenIMsgSession(parts.malloc, 0, &parts.session);
  if (FAILED(hr) || !parts.session)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "OpenIMsgSession failed.", "VmMessage", method, __LINE__);
  hr = mapi.OpenIMsgOnIStg(parts.session, &VmMAPIAllocateBufferCallback, &VmMAPIAllocateMoreCallback,
                           &VmMAPIFreeBufferCallback, parts.malloc, nullptr, parts.storage, nullptr, 0, 0,
                           &parts.message);
  if (FAILED(hr) || !parts.message)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "OpenIMsgOnIStg failed.", "VmMessage", method, __LINE__);
}

// Copies the source message into the image's message and commits the
// storage. Only a saved and committed image is a whole item.
void WriteImage(IMessage* source, ImageParts& parts, const char* method) {
  OpenSessionAndMessage(parts, method);
  WriteClassStg(parts.storage, CLSID_MailMessage);
  SizedSPropTagArray(1, excluded) = {1, {PR_ACCESS}};
  HRESULT hr = source->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&excluded), 0, nullptr, &IID_IMessage,
                              parts.message, 0, nullptr);
  if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, kCopyFailed, "VmMessage", method, __LINE__);
  hr = parts.message->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "SaveChanges on structured storage failed.", "VmMessage", method, __LINE__);
  hr = parts.storage->Commit(STGC_DEFAULT);
  if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, "Commit on storage failed.", "VmMessage", method, __LINE__);
}

// Copies an image held in a global memory block into the target message.
void ReadImage(IMessage* target, ImageParts& parts, const char* method) {
  HRESULT hr = CreateILockBytesOnHGlobal(parts.block, FALSE, &parts.lockBytes);
  if (FAILED(hr) || !parts.lockBytes)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "CreateILockBytesOnHGlobal failed.", "VmMessage", method,
                                 __LINE__);
  hr = StgOpenStorageOnILockBytes(parts.lockBytes, nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &parts.storage);
  // An image that opens without a storage is as broken as one that fails.
  if (FAILED(hr) || !parts.storage)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : STG_E_INVALIDHEADER, "StgOpenStorageOnILockBytes failed",
                                 "VmMessage", method, __LINE__);
  CLSID clsid;
  ReadClassStg(parts.storage, &clsid);
  OpenSessionAndMessage(parts, method);
  SizedSPropTagArray(1, excluded) = {1, {PR_ACCESS}};
  hr = parts.message->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&excluded), 0, nullptr, &IID_IMessage,
                             target, 0, nullptr);
  if (FAILED(hr)) throw Error::VmExceptionMAPI(hr, kCopyFailed, "VmMessage", method, __LINE__);
}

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
  ImageParts parts;
  HRESULT hr = CreateILockBytesOnHGlobal(nullptr, TRUE, &parts.lockBytes);
  if (FAILED(hr) || !parts.lockBytes)
    VM_THROW_MESSAGE(FAILED(hr) ? hr : E_FAIL, "CreateILockBytesOnHGlobal failed.", "StoreInMemory");
  parts.malloc.Attach(VmMAPIModule::Instance().MAPIGetDefaultMalloc());
  hr = StgCreateDocfileOnILockBytes(parts.lockBytes, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0,
                                    &parts.storage);
  if (FAILED(hr) || !parts.storage) VM_THROW_MESSAGE(FAILED(hr) ? hr : E_FAIL, "StgCreateDocfile failed.", "StoreInMemory");
  WriteImage(this->p, parts, "VmIMessage::StoreInMemory");
  parts.message.Release();
  VmMAPIModule::Instance().CloseIMsgSession(parts.session);
  parts.session = nullptr;
  parts.storage.Release();

  CRefCountPtr<VmMemoryBuffer> buffer(new VmMemoryBuffer());
  std::vector<BYTE> chunk(kReadChunk);
  ULARGE_INTEGER offset;
  offset.QuadPart = 0;
  for (;;) {
    std::fill(chunk.begin(), chunk.end(), 0);
    ULONG read = 0;
    hr = parts.lockBytes->ReadAt(offset, chunk.data(), kReadChunk, &read);
    // A cut image would be taken for the whole item by the partner.
    if (FAILED(hr)) VM_THROW_MESSAGE(hr, "ReadAt on lock bytes failed.", "StoreInMemory");
    if (read == 0) break;
    buffer->Write(chunk.data(), read);
    offset.QuadPart += read;
  }
  result = buffer;
  return result;
}

void VmIMessage::LoadFromMemory(const VmMemoryBuffer& image) {
  if (!this->p) return;
  if (image.GetSize() == 0 || !image.GetData())
    throw Error::VmExceptionText("MAPI Message data is empty.", "", 0);
  ImageParts parts;
  parts.block = CopyToGlobal(image.GetData(), image.GetSize(), image.GetSize());
  if (!parts.block)
    VM_THROW_MESSAGE(E_OUTOFMEMORY, "Failed to allocate memory for MAPI message data.", "LoadFromMemory");
  ReadImage(this->p, parts, "VmIMessage::LoadFromMemory");
}

void VmIMessage::StoreInFile(const std::string& path) {
  if (!this->p) return;
  std::u16string widePath = Platform::Utf8ToUtf16(path);
  ImageParts parts;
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
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
    throw Error::VmExceptionCommon(errno, "Failed to read file.", "VmMessage", "VmIMessage::LoadFromFile", __LINE__);
  if (size == 0) throw Error::VmExceptionText("File is empty.", "VmMessage", "VmIMessage::LoadFromFile", __LINE__);
  if (static_cast<ULONGLONG>(size) > OleStorage::kMaxFileBytes)
    throw Error::VmExceptionCommon(EFBIG, "Failed to read file.", "VmMessage", "VmIMessage::LoadFromFile", __LINE__);

  ImageParts parts;
  parts.block = CopyToGlobal(nullptr, 0, static_cast<SIZE_T>(size));
  if (!parts.block)
    VM_THROW_MESSAGE(E_OUTOFMEMORY, "Failed to allocate memory for MAPI message data.", "LoadFromFile");
  void* bytes = GlobalLock(parts.block);
  size_t got = bytes ? std::fread(bytes, 1, static_cast<size_t>(size), file) : 0;
  GlobalUnlock(parts.block);
  if (got != static_cast<size_t>(size))
    throw Error::VmExceptionCommon(errno ? errno : EIO, "Failed to read file.", "VmMessage",
                                   "VmIMessage::LoadFromFile", __LINE__);
  ReadImage(this->p, parts, "VmIMessage::LoadFromFile");
}
