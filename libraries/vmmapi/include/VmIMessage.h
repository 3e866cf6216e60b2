// The message holder and the in-memory message image: a whole item as the
// bytes of a compound file with the saved-message layout.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "VmMAPIHolder.h"
#include "VmMemoryBuffer.h"

class VmIMessage : public VmIMAPIPropT<VmIMessage>, public CComQIPtr<IMessage> {
  VM_MAPI_PROP_HOLDER_BODY(VmIMessage, IMessage)
  ~VmIMessage() override = default;

  // The image of the held message; empty when the holder is empty.
  CRefCountPtr<VmMemoryBuffer> StoreInMemory();
  // Copies an image's message into the held message (not saved).
  void LoadFromMemory(const VmMemoryBuffer& image);
  void StoreInFile(const std::string& path);
  void LoadFromFile(const std::string& path);
};

// The allocator callbacks handed to the message-on-storage implementation.
SCODE VmMAPIAllocateBufferCallback(ULONG cbSize, LPVOID* lppBuffer);
SCODE VmMAPIAllocateMoreCallback(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG VmMAPIFreeBufferCallback(LPVOID lpBuffer);
