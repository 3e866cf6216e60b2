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

  // One frame: int item total, int item type id, the message's body.
  void WriteNotif(const INotif& notif, DWORD* length = nullptr);

 private:
  SOCKET m_socket;
  ITransferObserver* m_observer;
};

}  // namespace Net
