// One thread per accepted connection: reads messages, hands each to
// ProcessNotification (which answers on the socket) and decides from the
// message's connection mode what becomes of the connection.
#pragma once

#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "SocketEventSelect.h"
#include "SocketReader.h"
#include "VmException.h"
#include "VmExceptionCommon.h"
#include "VmHelpers.h"
#include "winsock.h"

namespace Net {

// Reading threads alive in this process, in all and per peer address.
int ReadingThreadCount();
int ReadingThreadCountFrom(const std::string& peerAddress);
void AddReadingThread(const std::string& peerAddress);
void RemoveReadingThread(const std::string& peerAddress);

// Reading threads that wait for a message or read one: the listener may drop
// the one that has waited longest when a new connection finds no room.
// A thread marks itself waiting (with its socket) only while it neither
// handles a message nor closes or hands on its socket.
struct SWaitingReadingThread {
  const void* key;
  std::string peerAddress;
  ULONGLONG waitingMs;
};
void SetReadingThreadWaiting(const void* key, SOCKET s, const std::string& peerAddress, bool waiting);
std::vector<SWaitingReadingThread> GetWaitingReadingThreads();
// Shuts the connection of the thread down when it still waits; true then.
bool DropWaitingReadingThread(const void* key);

template <class ErrorTraits, class Factory>
class CReadingThreadT {
 public:
  typedef typename Factory::BaseType NotifType;

  // How long a connection may stay silent between two messages.
  static constexpr DWORD kWaitLimitMs = 300000;

  CReadingThreadT() = default;
  CReadingThreadT(const CReadingThreadT&) = delete;
  CReadingThreadT& operator=(const CReadingThreadT&) = delete;
  virtual ~CReadingThreadT() {
    CloseHandleAndClear(m_thread);
    if (m_counted) RemoveReadingThread(m_peerAddress);
  }

  // The accepted connection, owned by this object from now on. The thread
  // counts for its peer address from here until it is deleted.
  void SetSocket(SOCKET s, const std::string& peerAddress) {
    if (m_counted) RemoveReadingThread(m_peerAddress);
    m_socket = s;
    m_peerAddress = peerAddress;
    AddReadingThread(m_peerAddress);
    m_counted = true;
  }
  void SetThreadHandle(HANDLE thread) { m_thread = thread; }

  // Entry for CreateThread: runs the reading thread given as parameter.
  static DWORD ThreadProc(LPVOID self) {
    static_cast<CReadingThreadT*>(self)->Run();
    return 0;
  }

  // Runs until the connection is done, then deletes the object.
  void Run() {
    OnStart();
    bool closeAtEnd = true;
    bool keepReading = true;
    while (keepReading) {
      keepReading = false;
      CRefCountPtr<NotifType> notif;
      // Lives until the message is handled: a large frame keeps the
      // large-frame gate as long as its message is in memory.
      CSocketReader reader(m_socket, false, nullptr, GetIdleLimit());
      reader.SetMaxFrameSize(GetMaxFrameSize());
      SetReadingThreadWaiting(this, m_socket, m_peerAddress, true);
      try {
        if (!WaitForMessage()) {
          SetReadingThreadWaiting(this, 0, m_peerAddress, false);
          break;
        }
        reader.template ReadNotif<Factory>(notif);
        SetReadingThreadWaiting(this, 0, m_peerAddress, false);
      } catch (Error::VmException& e) {
        SetReadingThreadWaiting(this, 0, m_peerAddress, false);
        OnReadFailure(&e, FormatStr("Error in reading socket for connection from '%s', %s", m_peerAddress.c_str(),
                                    e.GetText().c_str()));
        break;
      } catch (...) {
        SetReadingThreadWaiting(this, 0, m_peerAddress, false);
        OnReadFailure(nullptr,
                      FormatStr("Unknown error in reading socket for connection from '%s'", m_peerAddress.c_str()));
        break;
      }
      if (!notif) break;  // the empty block
      switch (notif->GetConnectionMode()) {
        case 0:
          keepReading = false;
          closeAtEnd = true;
          break;
        case 1:
          keepReading = false;
          closeAtEnd = false;
          break;
        case 2:
          keepReading = true;
          closeAtEnd = true;
          break;
        default:
          break;
      }
      long type = notif->GetType();
      try {
        ProcessNotification(notif);
      } catch (Error::VmException& e) {
        Trace(FormatStr("Error processing notification %ld from '%s'. %s", type, m_peerAddress.c_str(),
                        e.GetText().c_str()));
      } catch (...) {
        Trace(FormatStr("Unknown error during processing %ld notification from '%s'", type, m_peerAddress.c_str()));
      }
      // The handler may have closed the connection already.
      if (m_socket == 0) break;
    }
    if (closeAtEnd && m_socket != 0) {
      closesocket(m_socket);
      m_socket = 0;
    }
    OnStop();
    delete this;
  }

 protected:
  // Reads nothing more from the socket than its message and writes the
  // answer on it.
  virtual void ProcessNotification(CRefCountPtr<NotifType>& notif) = 0;
  virtual void OnStart() {}
  virtual void OnStop() {}
  // Consecutive silent seconds tolerated inside a frame.
  virtual int GetIdleLimit() { return 60; }
  // Milliseconds a connection may stay silent before the next message.
  virtual DWORD GetWaitLimit() { return kWaitLimitMs; }
  // The largest frame this connection may send; 0 for the process's limit.
  virtual DWORD GetMaxFrameSize() { return 0; }
  virtual void Trace(const std::string&) {}
  // A message could not be read: the connection ends without an answer.
  // line says what happened and with whom; e is the failure when it was a
  // VmException. The owner logs it; by default it goes to Trace.
  virtual void OnReadFailure(const Error::VmException* /*e*/, const std::string& line) { Trace(line); }

  HANDLE m_thread = nullptr;
  SOCKET m_socket = 0;
  std::string m_peerAddress;

 private:
  bool m_counted = false;

  // True when bytes of a message are there; false when the peer closed or
  // stayed silent too long. The selection ends before the message is handled,
  // so a handler that hands the socket on leaves it unselected.
  bool WaitForMessage() {
    // The next message of a sequence is often there already: no selection.
    if (HasMessageBytes(m_socket)) return true;
    for (;;) {
      CSocketEventSelect select(m_socket, FD_READ | FD_CLOSE,
                                "Socket reading thread failed to subscribe on DataReady event.", __FILE__,
                                "Net::CReadingThreadT::Run", __LINE__);
      DWORD wait = WaitForSingleObject(select.Get(), GetWaitLimit());
      if (wait == WAIT_TIMEOUT) {
        Trace(FormatStr("Connection from '%s' closed after %u ms without a message.", m_peerAddress.c_str(),
                        static_cast<unsigned>(GetWaitLimit())));
        return false;
      }
      if (wait != WAIT_OBJECT_0) return false;
      WSANETWORKEVENTS events{};
      if (WSAEnumNetworkEvents(m_socket, select.Get(), &events) != 0)
        throw Error::VmExceptionCommon(WSAGetLastError(), "SocketReader: WSAEnumNetworkEvents failed.", __FILE__,
                                       "Net::CReadingThreadT::Run", __LINE__);
      if (events.lNetworkEvents & FD_READ) return true;
      if (events.lNetworkEvents & FD_CLOSE) return false;
    }
  }
};

}  // namespace Net
