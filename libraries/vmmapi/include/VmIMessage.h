// The message holder and the in-memory message image: a whole item as the
// bytes of a compound file with the saved-message layout.
#pragma once

#include <memory>
#include <string>

#include "CRefCountPtr.h"
#include "IVmLogFile.h"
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

  // Building and copying message content. None of these saves the held
  // message or the target; an empty holder (or target) makes them do nothing.
  void AddOneOffRecip(IAddrBook* addrBook, const std::string& displayName, const std::string& addressType,
                      const std::string& address, ULONG recipientType);
  // Never received (no transport headers, no received-by data) yet
  // addressed to someone.
  bool IsUnreceivedWithRecipients();
  // Copies (or moves) the saved message into a folder; the copy's result is
  // returned, not thrown. The first form finds the parent folder itself.
  HRESULT CopyToFolder(IMAPISession* session, IMAPIFolder* destination, bool move);
  HRESULT CopyToFolder(IMAPIFolder* source, IMAPIFolder* destination, bool move);
  // The plain properties, with named properties mapped by name when the two
  // stores name them differently.
  void CopyProps(VmIMessage target);
  void CopyNamedPropsWithMapping(VmIMessage target, const SPropTagArray* sourceTags);
  void CopyRecipientsTo(VmIMessage target, bool flushTarget);
  // An attachment that cannot be read is left out and reported to log when
  // one is given.
  void CopyAttachmentsTo(VmIMessage target, bool flushTarget, Error::IVmLogFile* log = nullptr);
};

// An item image opened for reading. Opening it parses the whole compound
// file and touches no store, so it can be done before the item is written
// (and outside the locks that writing takes).
class VmMessageImage {
 public:
  // Throws as LoadFromMemory does for an empty or damaged image.
  explicit VmMessageImage(const CRefCountPtr<VmMemoryBuffer>& image);
  ~VmMessageImage();
  VmMessageImage(const VmMessageImage&) = delete;
  VmMessageImage& operator=(const VmMessageImage&) = delete;
  // Copies the image's message into the held message (not saved).
  void CopyInto(VmIMessage& target);

 private:
  struct Parts;
  CRefCountPtr<VmMemoryBuffer> m_image;  // the bytes the parts read from
  std::unique_ptr<Parts> m_parts;
};

// The allocator callbacks handed to the message-on-storage implementation.
SCODE VmMAPIAllocateBufferCallback(ULONG cbSize, LPVOID* lppBuffer);
SCODE VmMAPIAllocateMoreCallback(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG VmMAPIFreeBufferCallback(LPVOID lpBuffer);
