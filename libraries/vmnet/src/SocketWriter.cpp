#include "SocketWriter.h"

#include <algorithm>
#include <optional>

#include "CRefCountPtr.h"
#include "SocketEventSelect.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmMemoryArchive.h"

namespace Net {

namespace {
const char* const kSend = "Net::CSocketWriter::Send";

bool IsSignalled(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }
}  // namespace

void CSocketWriter::Send(const void* bytes, DWORD length) {
  if (m_observer) m_observer->SetTotal(length);
  SendPart(bytes, length, 0);
}

void CSocketWriter::SendPart(const void* bytes, DWORD length, DWORD doneBefore) {
  HANDLE abortEvent = m_observer ? m_observer->GetAbortEvent() : nullptr;
  // The socket's readiness is selected and waited for only once it takes no
  // more bytes: a send that goes straight in (most do) costs no event made,
  // bound and undone.
  std::optional<CSocketEventSelect> select;

  const char* data = static_cast<const char*>(bytes);
  DWORD position = 0;
  while (position < length) {
    DWORD chunk = std::min<DWORD>(kChunkSize, length - position);
    // MSG_NOSIGNAL: a peer that has gone away fails the send instead of
    // ending the process. MSG_DONTWAIT: a full socket is waited for below,
    // where the abort event and the time limit are heard.
    ssize_t sent = send(m_socket, data + position, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      if (code != WSAEWOULDBLOCK)
        throw Error::VmExceptionCommon(code, "SocketWriter: Failed to write to socket", __FILE__, kSend, __LINE__);
      if (!select)
        select.emplace(m_socket, FD_WRITE, "SocketWriter failed to select event FD_WRITE", __FILE__, kSend, __LINE__);
      DWORD wait = WaitSocketEvent(select->Get(), abortEvent, kWriteWaitMs);
      if (wait == WAIT_OBJECT_0 + 1)
        throw Error::VmExceptionText("SocketWriter: aborted by the user.", __FILE__, kSend, __LINE__);
      // A peer that takes nothing for the whole wait is not waited for again
      // and again: the write fails instead of hanging.
      if (wait != WAIT_OBJECT_0)
        throw Error::VmExceptionCommon(WSAETIMEDOUT, "SocketWriter: Failed to write to socket", __FILE__, kSend,
                                       __LINE__);
      WSANETWORKEVENTS events{};
      WSAEnumNetworkEvents(m_socket, select->Get(), &events);
      continue;
    }
    position += static_cast<DWORD>(sent);
    if (m_observer) m_observer->SetDone(doneBefore + position);
    if (IsSignalled(abortEvent))
      throw Error::VmExceptionText("SocketWriter: data transmission interrupted by the user.", __FILE__, kSend,
                                   __LINE__);
  }
}

void CSocketWriter::WriteNotif(const INotif& notif, DWORD* length) {
  CRefCountPtr<VmMemoryArchive> ar = new VmMemoryArchive;
  ar->Reserve(0x10000);
  ar->SetGrowStep(0x10000);
  // A large data block is sent from its own buffer after the rest.
  ar->AllowDetachedTail(true);
  ar->WriteInt(0);  // placeholder for the total
  ar->WriteObject(static_cast<int32_t>(notif.GetType()), notif);
  CRefCountPtr<VmMemoryBuffer> tail = ar->GetDetachedTail();
  uint64_t total = static_cast<uint64_t>(ar->GetSize()) + (tail ? tail->GetTotalSize() : 0);
  if (total > 0x7FFFFFFFu)
    throw Error::VmExceptionText("SocketWriter: message too large for one frame.", __FILE__,
                                 "Net::CSocketWriter::WriteNotif", __LINE__);
  ar->Rewind();
  ar->WriteInt(static_cast<int32_t>(total));
  if (m_observer) m_observer->SetTotal(static_cast<DWORD>(total));
  SendPart(ar->GetData(), ar->GetSize(), 0);
  if (tail) {
    // The tail may come in pieces (a listing passed on to a file as it was
    // written).
    DWORD done = ar->GetSize();
    if (!tail->ForEachPiece([&](const BYTE* piece, DWORD n) {
          SendPart(piece, n, done);
          done += n;
          return true;
        }))
      throw Error::VmExceptionText("SocketWriter: the message's last part could not be read back.", __FILE__,
                                   "Net::CSocketWriter::WriteNotif", __LINE__);
  }
  if (length) *length = static_cast<DWORD>(total);
}

}  // namespace Net
