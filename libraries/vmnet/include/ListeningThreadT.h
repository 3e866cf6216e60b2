// The server half of the network library: a thread that accepts TCP
// connections on a port and hands each to OnAccept.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "IVmLogFile.h"
#include "ReadingThreadT.h"
#include "SocketEventSelect.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "winsock.h"

struct _ErrorTraits;

namespace Net {

template <class ErrorTraits>
class CListeningThreadT {
 public:
  // Connections served at once; beyond it a new connection is closed at once.
  static constexpr int kMaxReadingThreads = 64;
  // Connections one address may hold open, unless it is the preferred peer.
  static constexpr int kMaxPerAddress = 4;
  // Room among kMaxReadingThreads that only the preferred peer may take.
  static constexpr int kReservedForPreferred = 8;
  // A connection that has waited this long for its message may be dropped
  // for a new one when there is no room.
  static constexpr ULONGLONG kDropAfterMs = 2000;
  // Connections admitted beyond the maximum while the ones dropped for them
  // end.
  static constexpr int kMaxOverRoom = 8;

  CListeningThreadT() {
    CreateEventHandle(m_stopEvent, false);
    CreateEventHandle(m_finishedEvent, false);
    CreateEventHandle(m_acceptEvent, false);
  }
  CListeningThreadT(const CListeningThreadT&) = delete;
  CListeningThreadT& operator=(const CListeningThreadT&) = delete;
  virtual ~CListeningThreadT() {
    CloseHandleAndClear(m_stopEvent);
    CloseHandleAndClear(m_finishedEvent);
    CloseHandleAndClear(m_acceptEvent);
    CloseHandleAndClear(m_thread);
  }

  // The owner sets the stop event and waits for the finished event before it
  // releases the object.
  HANDLE GetStopEvent() const { return m_stopEvent; }
  HANDLE GetFinishedEvent() const { return m_finishedEvent; }
  void SetThreadHandle(HANDLE thread) { m_thread = thread; }
  HANDLE GetThreadHandle() const { return m_thread; }

  // Where the listener reports why it stopped or refused a connection; null
  // (the default) reports nowhere. Set before the thread starts; the log
  // must outlive the thread.
  void SetLog(Error::IVmLogFile* log) { m_errorLog = log; }

  // The port actually bound (useful when GetPort gave 0); 0 before binding.
  int GetBoundPort() const { return m_boundPort.load(); }
  // The error of binding the port (EADDRINUSE: another program has it); 0
  // when it was bound or not tried.
  int GetBindError() const { return m_bindError.load(); }

  // Entry for CreateThread: runs the listener given as parameter.
  static DWORD ThreadProc(LPVOID self) {
    static_cast<CListeningThreadT*>(self)->Run();
    return 0;
  }

  void Run() {
    const char* const function = "Net::CListeningThreadT<struct _ErrorTraits>::Run";
    OnStart();
    SOCKET listening = INVALID_SOCKET;
    try {
      listening = WSASocketA(AF_INET, SOCK_STREAM, 0);
      if (listening == INVALID_SOCKET)
        throw Error::VmExceptionCommon(WSAGetLastError(), "Błąd podczas tworzenia portu TCP do odbierania danych",
                                       __FILE__, function, __LINE__);
      // A listener started again after a stop binds the same port at once.
      int yes = 1;
      setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<uint16_t>(GetPort()));
      if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        m_bindError = WSAGetLastError();
        throw Error::VmExceptionCommon(m_bindError.load(),
                                       FormatStr("Error binding listening socket. (port %d)", GetPort()), __FILE__,
                                       function, __LINE__);
      }
      socklen_t length = sizeof(address);
      if (getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_boundPort = ntohs(address.sin_port);
      if (listen(listening, SOMAXCONN) != 0)
        throw Error::VmExceptionCommon(WSAGetLastError(), "Error starting listening socket.", __FILE__, function,
                                       __LINE__);
      if (WSAEventSelect(listening, m_acceptEvent, FD_ACCEPT) != 0)
        throw Error::VmExceptionCommon(WSAGetLastError(), "Error selecting listening socket", __FILE__, function,
                                       __LINE__);
      m_listening = true;
      for (;;) {
        HANDLE handles[2] = {m_stopEvent, m_acceptEvent};
        DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) break;
        if (wait != WAIT_OBJECT_0 + 1)
          throw Error::VmExceptionCommon(static_cast<int32_t>(GetLastError()), "Error waiting for connections.",
                                         __FILE__, function, __LINE__);
        WSANETWORKEVENTS events{};
        WSAEnumNetworkEvents(listening, m_acceptEvent, &events);
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        SOCKET accepted = WSAAccept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (accepted == INVALID_SOCKET) {
          int code = WSAGetLastError();
          // Nothing to accept after all, or a client that gave up meanwhile.
          if (code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNABORTED || code == EPROTO) continue;
          throw Error::VmExceptionCommon(code, "Error accepting socket.", __FILE__, function, __LINE__);
        }
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        bool noRoom = false;
        std::string refusal = CheckAdmission(text, noRoom);
        if (noRoom && MakeRoomFor(text)) refusal.clear();
        if (!refusal.empty()) {
          closesocket(accepted);
          LogError(FormatStr("Refused connection from '%s': %s", text, refusal.c_str()));
          continue;
        }
        OnAccept(accepted, std::string(text));
      }
    } catch (Error::VmException& e) {
      LogError(FormatStr("Unhandled exception in socket listener. %s", e.GetText().c_str()));
    } catch (...) {
      LogError("Unhandled exception in socket listener.");
    }
    m_listening = false;
    if (listening != INVALID_SOCKET) closesocket(listening);
    OnStop();
    SetEvent(m_finishedEvent);
  }

  bool IsListening() const { return m_listening.load(); }

 protected:
  // Runs on the listening thread and must return quickly.
  virtual void OnAccept(SOCKET s, const std::string& peerAddress) = 0;
  virtual int GetPort() = 0;
  virtual void OnStart() {}
  virtual void OnStop() {}
  virtual int GetMaxReadingThreads() { return kMaxReadingThreads; }
  virtual int GetMaxConnectionsPerAddress() { return kMaxPerAddress; }
  virtual int GetReservedForPreferred() { return kReservedForPreferred; }
  // The peer whose connections are never crowded out by others' (the
  // partner); asked only when a limit is reached.
  virtual bool IsPreferredPeer(const std::string& /*peerAddress*/) { return false; }
  virtual void LogError(const std::string& text) {
    if (m_errorLog) m_errorLog->LogError(text);
  }

 private:
  // Why a new connection from the address is refused; empty to accept it.
  // Other addresses may fill neither one address's share nor the room kept
  // for the preferred peer, so a flood leaves the partner served.
  // noRoom: refused only for want of room, which dropping a connection that
  // waits makes (not for the address's own share).
  std::string CheckAdmission(const std::string& peerAddress, bool& noRoom) {
    noRoom = false;
    const int open = ReadingThreadCount();
    if (open >= GetMaxReadingThreads() + kMaxOverRoom) return FormatStr("%d connections are open already.", open);
    if (open >= GetMaxReadingThreads()) {
      noRoom = ReadingThreadCountFrom(peerAddress) < GetMaxConnectionsPerAddress() || IsPreferredPeer(peerAddress);
      return FormatStr("%d connections are open already.", open);
    }
    const int fromAddress = ReadingThreadCountFrom(peerAddress);
    const bool crowded = fromAddress >= GetMaxConnectionsPerAddress();
    // The reserve never takes more than half of all room.
    const int reserve = std::min(GetReservedForPreferred(), GetMaxReadingThreads() / 2);
    const bool reserved = open >= GetMaxReadingThreads() - reserve;
    if ((crowded || reserved) && !IsPreferredPeer(peerAddress)) {
      noRoom = !crowded;
      return crowded ? FormatStr("it holds %d connections already.", fromAddress)
                     : FormatStr("%d connections are open; the rest is kept for the partner.", open);
    }
    return std::string();
  }

  // A connection that finds no room takes the room of the one, not the
  // preferred peer's, that has waited longest for its message (at least
  // kDropAfterMs): a request of a real client is in within milliseconds, so
  // connections that trickle or stay silent cannot shut others out, and a
  // computer setting up a partnership is served under a flood from many
  // addresses. True when one was dropped.
  bool MakeRoomFor(const std::string& peerAddress) {
    const SWaitingReadingThread* oldest = nullptr;
    std::vector<SWaitingReadingThread> waiting = GetWaitingReadingThreads();
    for (const SWaitingReadingThread& w : waiting)
      if (w.waitingMs >= kDropAfterMs && (!oldest || w.waitingMs > oldest->waitingMs) &&
          !IsPreferredPeer(w.peerAddress))
        oldest = &w;
    if (!oldest || !DropWaitingReadingThread(oldest->key)) return false;
    LogError(FormatStr("Dropped the connection from '%s', which waited %llu ms for its message, to make room for '%s'.",
                       oldest->peerAddress.c_str(), static_cast<unsigned long long>(oldest->waitingMs),
                       peerAddress.c_str()));
    return true;
  }

  HANDLE m_stopEvent = nullptr;
  HANDLE m_finishedEvent = nullptr;
  HANDLE m_acceptEvent = nullptr;
  HANDLE m_thread = nullptr;
  Error::IVmLogFile* m_errorLog = nullptr;
  std::atomic<int> m_boundPort{0};
  std::atomic<int> m_bindError{0};
  std::atomic<bool> m_listening{false};
};

}  // namespace Net
