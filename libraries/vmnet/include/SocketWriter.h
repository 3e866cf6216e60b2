// Writes byte blocks and framed messages to a connected socket.
#pragma once

#include "INotif.h"
#include "winsock.h"

namespace Net {

class CSocketWriter {
 public:
  // Largest piece handed to one send.
  static constexpr DWORD kChunkSize = 0x80000;
  // How long a send waits for the socket to take more bytes.
  static constexpr DWORD kWriteWaitMs = 20000;

  explicit CSocketWriter(SOCKET s, ITransferObserver* observer = nullptr) : m_socket(s), m_observer(observer) {}
  virtual ~CSocketWriter() = default;

  // Writes the whole block or throws. A peer that has gone away is an error,
  // never a signal that ends the process.
  void Send(const void* bytes, DWORD length);

  // One frame: int item total, int item type id, the message's body. A
  // message's large data block goes out from its own buffer, uncopied.
  void WriteNotif(const INotif& notif, DWORD* length = nullptr);

 private:
  // Writes one piece of a transfer; the observer counts from doneBefore.
  void SendPart(const void* bytes, DWORD length, DWORD doneBefore);

  SOCKET m_socket;
  ITransferObserver* m_observer;
};

}  // namespace Net
