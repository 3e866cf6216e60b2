// Opens a TCP connection with a time-out.
#pragma once

#include <string>
#include <vector>

#include "INotif.h"
#include "winsock.h"

namespace Net {

class CSocketConnector {
 public:
  explicit CSocketConnector(int timeoutMs = 10000, ITransferObserver* observer = nullptr)
      : m_timeout(timeoutMs), m_observer(observer) {}
  virtual ~CSocketConnector() = default;

  // Connects to host (dotted IPv4 text or a name) and port and returns the
  // connected socket, which the caller owns. Throws on every failure; the
  // socket is closed before the error leaves.
  SOCKET Proceed(const std::string& host, int port);

  // The IPv4 address of host: read as a dotted address first, resolved by
  // name otherwise. A name that does not resolve throws; it never turns into
  // 0.0.0.0.
  static in_addr ResolveHost(const std::string& host);
  // Every IPv4 address of host, in the resolver's order (the first is the one
  // Proceed connects to); a dotted address gives itself. Throws like
  // ResolveHost.
  static std::vector<in_addr> ResolveHostAll(const std::string& host);

 private:
  int m_timeout;
  ITransferObserver* m_observer;
};

}  // namespace Net
