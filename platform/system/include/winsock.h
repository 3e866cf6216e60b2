// Stream sockets in the shape of Winsock 2 over POSIX sockets.
//
// The socket calls themselves (socket, bind, listen, accept, connect, send,
// recv, getaddrinfo, inet_pton ...) are the POSIX ones, which Winsock shares.
// This header adds what Winsock has on top: SOCKET and its error values,
// closesocket, WSAGetLastError and the event selection (WSAEventSelect,
// WSAEnumNetworkEvents) that binds a socket to an event, so that a wait on
// that event (WaitForSingleObject / WaitForMultipleObjects, together with
// other events such as an abort event) also watches the socket.
//
// Event selection semantics:
// - WSAEventSelect makes the socket non-blocking and replaces any earlier
//   selection of that socket; a mask of 0 (or a null event) removes it.
// - While a thread waits on the event, the socket is polled for the selected
//   events; when one is present the wait reports the event as signalled.
// - FD_READ: unread bytes are present. FD_CLOSE: the peer has closed (or
//   reset) the connection and no unread byte is left, so the data that came
//   before a close is always read before the close is seen.
// - FD_WRITE: the socket can take more bytes. FD_ACCEPT: a connection waits
//   to be accepted. FD_CONNECT: a connect begun with WSAConnect has ended,
//   iErrorCode[FD_CONNECT_BIT] holds 0 or its error.
// - WSAEnumNetworkEvents reports the events present now (and those the last
//   wait saw) and resets the event.
// - Closing an event does not unbind it: unbind first (WSAEventSelect(s, 0, 0))
//   or close the socket.
// Error codes are errno values; the WSAE names map onto them.
#pragma once

#include "winsys.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

typedef HANDLE WSAEVENT;
#define WSA_INVALID_EVENT ((WSAEVENT) nullptr)

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10

typedef struct _WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

#ifndef MAKEWORD
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#endif

#define WSAEINTR EINTR
#define WSAEBADF EBADF
#define WSAEACCES EACCES
#define WSAEFAULT EFAULT
#define WSAEINVAL EINVAL
#define WSAEMFILE EMFILE
#define WSAEWOULDBLOCK EWOULDBLOCK
#define WSAEINPROGRESS EINPROGRESS
#define WSAEALREADY EALREADY
#define WSAENOTSOCK ENOTSOCK
#define WSAEADDRINUSE EADDRINUSE
#define WSAEADDRNOTAVAIL EADDRNOTAVAIL
#define WSAENETDOWN ENETDOWN
#define WSAENETUNREACH ENETUNREACH
#define WSAECONNABORTED ECONNABORTED
#define WSAECONNRESET ECONNRESET
#define WSAENOBUFS ENOBUFS
#define WSAEISCONN EISCONN
#define WSAENOTCONN ENOTCONN
#define WSAETIMEDOUT ETIMEDOUT
#define WSAECONNREFUSED ECONNREFUSED
#define WSAEHOSTUNREACH EHOSTUNREACH
#define WSAHOST_NOT_FOUND 11001

// Nothing to start or stop on this platform; kept for the callers' shape.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();

// The last socket error of the calling thread (an errno value).
int WSAGetLastError();
void WSASetLastError(int error);

// A new TCP/UDP socket like socket(), never descriptor 0 (0 means "no socket"
// to the callers), close-on-exec.
SOCKET WSASocketA(int af, int type, int protocol);

// accept() with the same guarantees as WSASocketA; the accepted socket has no
// event selection of its own.
SOCKET WSAAccept(SOCKET s, struct sockaddr* address, socklen_t* addressLength);

// Closes the socket and drops its event selection.
int closesocket(SOCKET s);

// connect() that reports a connection still in progress on a non-blocking
// socket as WSAEWOULDBLOCK, as Winsock does; FD_CONNECT then reports its end.
int WSAConnect(SOCKET s, const struct sockaddr* name, int nameLength);

int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);

// Manual-reset event, as Winsock makes them.
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
