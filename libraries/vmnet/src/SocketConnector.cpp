/*
 * Turns a host and port into a connected TCP socket within a time limit. Proceed resolves the
 * host, binds a new socket to an event, starts the connect and waits on that event together with
 * the observer's abort event. The socket stays inside a CSocketScope until success, so a throw on
 * the way closes it, and Detach passes it to the caller.
 */
#include "SocketConnector.h"

#include <cstring>

#include "SocketEventSelect.h"
#include "SocketScope.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"

namespace Net {

namespace {
const char* const kFunction = "Net::CSocketConnector::Proceed";
}

// front() is valid because ResolveHostAll throws instead of returning an empty list.
in_addr CSocketConnector::ResolveHost(const std::string& host) { return ResolveHostAll(host).front(); }

std::vector<in_addr> CSocketConnector::ResolveHostAll(const std::string& host) {
  in_addr address{};
  // A dotted address first, so names that begin with a digit still resolve.
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return {address};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from repeating each address for the other types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    if (found) freeaddrinfo(found);
    throw Error::VmExceptionText(
        FormatStr("Failed to resolve host name '%s'. %s", host.c_str(), rc ? gai_strerror(rc) : ""), __FILE__,
        "Net::CSocketConnector::ResolveHost", __LINE__);
  }
  std::vector<in_addr> all;
  // Addresses are copied out by value, because freeaddrinfo releases the whole list.
  for (addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) all.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
  freeaddrinfo(found);
  if (all.empty())
    throw Error::VmExceptionText(FormatStr("Failed to resolve host name '%s'. No IPv4 address.", host.c_str()),
                                 __FILE__, "Net::CSocketConnector::ResolveHost", __LINE__);
  return all;
}

SOCKET CSocketConnector::Proceed(const std::string& host, int port) {
  if (host.empty())
    throw Error::VmExceptionText("CSocketConnector::Proceed invalid address.", __FILE__, kFunction, __LINE__);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr = ResolveHost(host);

  SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET)
    throw Error::VmExceptionCommon(WSAGetLastError(), "Failed to initialize TCP socket.", __FILE__, kFunction,
                                   __LINE__);
  CSocketScope scope(s);
  // Selected before the connect starts, so its outcome can't be missed. Declared after scope, it
  // is destroyed first: the event is unbound while the socket is still open.
  CSocketEventSelect select(s, FD_CONNECT, "Failed to prepare TCP socket for connection.", __FILE__, kFunction,
                            __LINE__);

  if (WSAConnect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return scope.Detach();
  int code = WSAGetLastError();
  // WSAEWOULDBLOCK means the connect is under way and its result will come through the event;
  // other codes end the attempt here.
  if (code != WSAEWOULDBLOCK)
    throw Error::VmExceptionCommon(
        code, FormatStr("Failed to connect TCP socket to address '%s' on port %d.", host.c_str(), port), __FILE__,
        kFunction, __LINE__);

  HANDLE abortEvent = m_observer ? m_observer->GetAbortEvent() : nullptr;
  DWORD wait = WaitSocketEvent(select.Get(), abortEvent, static_cast<DWORD>(m_timeout));
  // The abort event is the second handle, hence index 1. If both are signalled, the wait reports
  // the lower index and the connect result wins.
  if (wait == WAIT_OBJECT_0 + 1)
    throw Error::VmExceptionText("Socket connection process aborted by the user.", __FILE__, kFunction, __LINE__);
  if (wait == WAIT_ABANDONED_0 || wait == WAIT_ABANDONED_0 + 1)
    throw Error::VmExceptionText(
        FormatStr("TCP socket failed to connect to '%s' using port %d. (Abandoned wait for socket connection.)",
                  host.c_str(), port),
        __FILE__, kFunction, __LINE__);
  if (wait == WAIT_TIMEOUT)
    throw Error::VmExceptionText(
        FormatStr("TCP socket failed to connect to '%s' using port %d. (Timeout wait for socket connection.)",
                  host.c_str(), port),
        __FILE__, kFunction, __LINE__);
  if (wait != WAIT_OBJECT_0)  // a failed wait is a failed connect
    throw Error::VmExceptionCommon(
        static_cast<int32_t>(GetLastError()),
        FormatStr("TCP socket failed to connect to '%s' using port %d.", host.c_str(), port), __FILE__, kFunction,
        __LINE__);

  WSANETWORKEVENTS events{};
  if (WSAEnumNetworkEvents(s, select.Get(), &events) != 0)
    throw Error::VmExceptionCommon(WSAGetLastError(), "SocketConnector WSAEnumNetworkEvents failed.", __FILE__,
                                   kFunction, __LINE__);
  if (!(events.lNetworkEvents & FD_CONNECT))
    throw Error::VmExceptionText(
        FormatStr("TCP socket failed to connect to '%s' using port %d. (Empty connect event received.)",
                  host.c_str(), port),
        __FILE__, kFunction, __LINE__);
  // FD_CONNECT reports the end of the attempt, failed or not; a refused connection, for example,
  // shows up in this error code.
  if (events.iErrorCode[FD_CONNECT_BIT] != 0)
    throw Error::VmExceptionCommon(
        events.iErrorCode[FD_CONNECT_BIT],
        FormatStr("TCP socket failed to connect to '%s' using port %d.", host.c_str(), port), __FILE__, kFunction,
        __LINE__);
  // Detach empties the scope before its destructor runs, so the returned socket stays open; select
  // still unbinds the event.
  return scope.Detach();
}

}  // namespace Net
