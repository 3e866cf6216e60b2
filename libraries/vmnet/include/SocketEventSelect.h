// Binds a socket to a fresh auto-reset event for one operation and unbinds it
// again before the event is closed, so no readiness is ever reported to an
// event handle that has been closed (and perhaps reused).
#pragma once

#include <string>

#include "VmExceptionCommon.h"
#include "VmHelpers.h"
#include "winsock.h"

namespace Net {

class CSocketEventSelect {
 public:
  // Throws VmExceptionCommon (the socket error, failText) when the selection
  // fails, and VmPlatformError when no event can be made.
  CSocketEventSelect(SOCKET s, long events, const char* failText, const char* file, const char* function,
                     int line)
      : m_socket(s), m_event(nullptr) {
    CreateEventHandle(m_event, false);
    if (WSAEventSelect(s, m_event, events) != 0) {
      int code = WSAGetLastError();
      CloseHandleAndClear(m_event);
      throw Error::VmExceptionCommon(code, failText, file, function, line);
    }
  }
  CSocketEventSelect(const CSocketEventSelect&) = delete;
  CSocketEventSelect& operator=(const CSocketEventSelect&) = delete;
  ~CSocketEventSelect() {
    WSAEventSelect(m_socket, nullptr, 0);
    CloseHandleAndClear(m_event);
  }
  HANDLE Get() const { return m_event; }

 private:
  SOCKET m_socket;
  HANDLE m_event;
};

// Waits on the event and, when given, an abort event after it.
inline DWORD WaitSocketEvent(HANDLE event, HANDLE abortEvent, DWORD milliseconds) {
  HANDLE handles[2] = {event, abortEvent};
  return WaitForMultipleObjects(abortEvent ? 2 : 1, handles, FALSE, milliseconds);
}

}  // namespace Net
