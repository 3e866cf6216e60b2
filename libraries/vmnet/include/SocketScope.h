// Closes a connection on every path out of its owner.
#pragma once

#include "winsock.h"

namespace Net {

class CSocketScope {
 public:
  explicit CSocketScope(SOCKET s = 0) : m_socket(s) {}
  CSocketScope(const CSocketScope&) = delete;
  CSocketScope& operator=(const CSocketScope&) = delete;
  virtual ~CSocketScope() { Close(); }

  SOCKET Get() const { return m_socket; }
  bool IsConnected() const { return m_socket != 0; }
  void Attach(SOCKET s) {
    Close();
    m_socket = s;
  }
  // Hands the socket to the caller, who closes it from then on.
  SOCKET Detach() {
    SOCKET s = m_socket;
    m_socket = 0;
    return s;
  }
  void Close() {
    if (m_socket != 0) {
      closesocket(m_socket);
      m_socket = 0;
    }
  }

 protected:
  SOCKET m_socket;
};

}  // namespace Net
