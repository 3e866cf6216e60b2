// Winsock's event selection over POSIX sockets and poll.
//
// A selection binds the socket to the event (Platform::BindEventToFd), so
// every wait on that event polls the socket as well. WSAEnumNetworkEvents
// turns what the waits saw, together with the socket's state at that moment,
// into Winsock's network events.
#include "winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// An entry exists while an event is selected or a connect is pending, so the event may be null.
// Lock() guards the map and its entries.
struct Selection {
  HANDLE event = nullptr;
  long mask = 0;
  bool listening = false;
  bool connecting = false;  // a connect begun by WSAConnect has not ended yet
};

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::unordered_map<SOCKET, Selection>& Selections() {
  static std::unordered_map<SOCKET, Selection> map;
  return map;
}

short PollEventsFor(long mask) {
  short events = 0;
  // An orderly close by the peer makes a socket readable, and so does a connection waiting on a
  // listening socket; both therefore need POLLIN.
  if (mask & (FD_READ | FD_CLOSE | FD_ACCEPT | FD_OOB)) events |= POLLIN | POLLRDHUP;
  if (mask & (FD_WRITE | FD_CONNECT)) events |= POLLOUT;
  return events;
}

// 0 means "no socket" to the program's callers, so a socket never gets it.
SOCKET AvoidZero(int fd) {
  if (fd != 0) return fd;
  // Asks for the lowest free descriptor from 1 up, while 0 is still open. The error is saved
  // because close may overwrite errno.
  int other = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int error = errno;
  close(fd);
  if (other < 0) {
    errno = error;
    return INVALID_SOCKET;
  }
  return other;
}

// Reading SO_ERROR also clears it, so the result must be kept: a second call would report success.
int PendingError(SOCKET s) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data) {
    std::memset(data, 0, sizeof(*data));
    data->wVersion = versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "POSIX sockets");
    std::strcpy(data->szSystemStatus, "Running");
  }
  return 0;
}

int WSACleanup() { return 0; }

// Winsock's last error is simply errno, so it is per thread and must be read before another call
// changes it.
int WSAGetLastError() { return errno; }

void WSASetLastError(int error) { errno = error; }

SOCKET WSASocketA(int af, int type, int protocol) {
  int fd = socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return INVALID_SOCKET;
  return AvoidZero(fd);
}

SOCKET WSAAccept(SOCKET s, struct sockaddr* address, socklen_t* addressLength) {
  int fd = accept4(s, address, addressLength, SOCK_CLOEXEC);
  if (fd < 0) return INVALID_SOCKET;
  return AvoidZero(fd);
}

int closesocket(SOCKET s) {
  {
    // The entry goes before the descriptor is closed. Once closed, the number can be given to a
    // new socket at once, which would otherwise inherit the old selection.
    std::lock_guard<std::mutex> lock(Lock());
    auto it = Selections().find(s);
    if (it != Selections().end()) {
      if (it->second.event) Platform::BindEventToFd(it->second.event, -1, 0);
      Selections().erase(it);
    }
  }
  return close(s) == 0 ? 0 : SOCKET_ERROR;
}

int WSAConnect(SOCKET s, const struct sockaddr* name, int nameLength) {
  int r = connect(s, name, static_cast<socklen_t>(nameLength));
  if (r == 0) return 0;
  if (errno != EINPROGRESS) return SOCKET_ERROR;
  {
    std::lock_guard<std::mutex> lock(Lock());
    // Creates the entry if no event has been selected yet, so a later WSAEventSelect still finds
    // the pending connect.
    Selections()[s].connecting = true;
  }
  // Set last, so that the map and lock work above cannot disturb it.
  errno = WSAEWOULDBLOCK;
  return SOCKET_ERROR;
}

// Switches the socket to non-blocking mode, and leaves it so even when the call only cancels a
// selection. A null event or an empty mask cancels.
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) {
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return SOCKET_ERROR;

  int accepting = 0;
  socklen_t length = sizeof(accepting);
  if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0) accepting = 0;

  std::lock_guard<std::mutex> lock(Lock());
  Selection& selection = Selections()[s];
  // A new selection replaces the old one.
  if (selection.event && selection.event != event) Platform::BindEventToFd(selection.event, -1, 0);
  if (!event || networkEvents == 0) {
    // The check above unbinds only a different event, so the same one is unbound here.
    if (selection.event == event && event) Platform::BindEventToFd(event, -1, 0);
    bool connecting = selection.connecting;
    selection = Selection();
    // Cancelling does not forget a connect in progress; the entry is erased only when none is
    // pending.
    selection.connecting = connecting;
    if (!connecting) Selections().erase(s);
    return 0;
  }
  if (!Platform::BindEventToFd(event, s, PollEventsFor(networkEvents))) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  selection.event = event;
  selection.mask = networkEvents;
  selection.listening = accepting != 0;
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents) {
  if (!networkEvents) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  std::memset(networkEvents, 0, sizeof(*networkEvents));

  // Works on a copy so the lock is not held during the system calls below. A socket without an
  // entry has an empty mask and reports no events.
  Selection selection;
  {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = Selections().find(s);
    if (it != Selections().end()) selection = it->second;
  }

  short seen = 0;
  if (event) {
    // What earlier waits saw is taken and the event reset before the poll, so a change arriving
    // just after the reset can still show up in this call.
    seen = Platform::TakeEventFdReadiness(event);
    ResetEvent(event);
  }
  pollfd p{s, PollEventsFor(selection.mask), 0};
  if (p.events) {
    // A zero timeout makes this a snapshot that never blocks.
    int r = poll(&p, 1, 0);
    if (r < 0) return SOCKET_ERROR;
    if (p.revents & POLLNVAL) {
      errno = ENOTSOCK;
      return SOCKET_ERROR;
    }
  }
  short now = p.revents;
  long& out = networkEvents->lNetworkEvents;

  if (selection.connecting) {
    // The connect has ended once the socket turns writable or fails.
    if (now & (POLLOUT | POLLERR | POLLHUP)) {
      int error = PendingError(s);
      if (selection.mask & FD_CONNECT) {
        out |= FD_CONNECT;
        // Zero here means the connect succeeded; otherwise it is the socket's error, and FD_WRITE
        // is held back.
        networkEvents->iErrorCode[FD_CONNECT_BIT] = error;
      }
      if (!error && (selection.mask & FD_WRITE)) out |= FD_WRITE;
      std::lock_guard<std::mutex> lock(Lock());
      // Looked up again because the lock was released in between and another thread may have
      // closed the socket.
      auto it = Selections().find(s);
      if (it != Selections().end()) it->second.connecting = false;
    }
    return 0;
  }

  if (selection.listening) {
    // Uses only the fresh poll: a connection seen by a wait may have been accepted since.
    if ((selection.mask & FD_ACCEPT) && (now & POLLIN)) out |= FD_ACCEPT;
    return 0;
  }

  // Readiness from earlier waits may be out of date, which is harmless here because the peek below
  // decides what is reported.
  short any = static_cast<short>(seen | now);
  if ((selection.mask & (FD_READ | FD_CLOSE)) && (any & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
    // Unread bytes come first: the close is reported only once they are read.
    char byte;
    // The peeked byte stays queued for the caller. With only FD_CLOSE selected, unread data
    // therefore reports nothing yet.
    ssize_t n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      if (selection.mask & FD_READ) out |= FD_READ;
    } else if (n == 0) {
      if (selection.mask & FD_CLOSE) out |= FD_CLOSE;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Stale readiness ends in EAGAIN and reports nothing. Other failures, such as ECONNRESET,
      // count as a close that carries the error.
      int error = errno;
      if (selection.mask & FD_CLOSE) {
        out |= FD_CLOSE;
        networkEvents->iErrorCode[FD_CLOSE_BIT] = error;
      }
    }
  }
  if ((selection.mask & FD_WRITE) && (now & POLLOUT)) out |= FD_WRITE;
  return 0;
}

// Manual-reset and initially unsignalled, so it stays set until something resets it, as
// WSAEnumNetworkEvents does when given the event.
WSAEVENT WSACreateEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

BOOL WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }
