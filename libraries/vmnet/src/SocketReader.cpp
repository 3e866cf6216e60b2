#include "SocketReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "SocketEventSelect.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"

namespace Net {

namespace {
const char* const kWait = "Net::CSocketDataWait::WaitForData";
const char* const kRead = "Net::CSocketReader::ReadArchive";

bool IsSignalled(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

int32_t ReadInt32(const BYTE* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
}  // namespace

void CSocketDataWait::WaitForData() {
  CSocketEventSelect select(m_socket, FD_READ | FD_CLOSE, "SocketReader: failed to select FD_READ event", __FILE__,
                            kWait, __LINE__);
  m_dataReady = false;
  HANDLE abortEvent = m_observer ? m_observer->GetAbortEvent() : nullptr;
  DWORD wait = WaitSocketEvent(select.Get(), abortEvent, kSliceMs);
  if (wait == WAIT_OBJECT_0 + 1)
    throw Error::VmExceptionText("SocketReader: transmission interrupted by the user.", __FILE__, kWait, __LINE__);
  if (wait != WAIT_OBJECT_0) {
    if (++m_idleCount > m_idleLimit)
      throw Error::VmExceptionText("SocketReader: dead connection detected.", __FILE__, kWait, __LINE__);
    return;
  }
  m_idleCount = 0;
  WSANETWORKEVENTS events{};
  if (WSAEnumNetworkEvents(m_socket, select.Get(), &events) != 0)
    throw Error::VmExceptionCommon(WSAGetLastError(), "SocketReader: WSAEnumNetworkEvents failed.", __FILE__, kWait,
                                   __LINE__);
  if (events.lNetworkEvents & FD_READ)
    m_dataReady = true;
  else if (events.lNetworkEvents & FD_CLOSE)
    throw Error::VmExceptionText("SocketReader: transmission interrupted by the peer.", __FILE__, kWait, __LINE__);
}

void CSocketDataWait::WaitUntilReady() {
  do {
    WaitForData();
  } while (!m_dataReady);
}

bool HasInput(SOCKET s) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool HasMessageBytes(SOCKET s) {
  char byte;
  return ::recv(static_cast<int>(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

namespace Support {

CBufferFile::~CBufferFile() {
  Close();
  if (!m_path.empty()) {
    ::unlink(m_path.c_str());
    RemoveOwnSpillFile(m_path);
  }
  // Unlocked only once it is gone: a sweep never sees it unlocked.
  if (m_lockFd >= 0) ::close(m_lockFd);
  if (m_reserved) ReleaseSpillBytes(m_reserved);
}

void CBufferFile::CreateTempFile() {
  std::string folder = GetSpillFolder();
  char name[MAX_PATH + 1] = {0};
  CSpillFolderLock creating(false);
  if (GetTempFileNameA(folder.c_str(), "vm", 0, name) == 0 || !Open(name, CREATE_ALWAYS)) {
    DWORD code = GetLastError();
    if (name[0]) ::unlink(name);
    throw CSpillFileError(static_cast<int32_t>(code), FormatStr("Failed to create socket data file '%s'", name),
                          __FILE__, "Net::Support::CBufferFile::CreateTempFile", __LINE__);
  }
  m_path = name;
  AddOwnSpillFile(m_path);
  m_lockFd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (m_lockFd >= 0) ::flock(m_lockFd, LOCK_EX | LOCK_NB);
}

bool CBufferFile::Append(const void* bytes, size_t n) {
  int error = 0;
  if (ShouldFailSpillWrite(m_written, n, error)) {
    SetLastError(static_cast<DWORD>(error));
    return false;
  }
  if (!Write(bytes, n)) return false;
  m_written += n;
  return true;
}

}  // namespace Support

void CSocketReader::ReadArchive(VmMemoryArchive& ar) {
  CSocketDataWait wait(m_socket, m_idleLimit, m_observer);
  HANDLE abortEvent = m_observer ? m_observer->GetAbortEvent() : nullptr;
  SFrameLimits limits = GetFrameLimits();
  if (m_maxFrameSize && m_maxFrameSize < limits.maxFrameSize) limits.maxFrameSize = m_maxFrameSize;
  std::unique_ptr<Support::CBufferFile> spill;
  m_largeFrame.Release();
  try {
    // Bytes already here are read at once: the event selection of a wait
    // costs more system calls than a small frame's whole receive.
    if (m_waitFirst && !HasInput(m_socket)) wait.WaitUntilReady();
    ar.Clear();
    ar.SetGrowStep(kReceiveSize);
    // Bytes of a frame that goes to a spill file pass through this block;
    // any other frame is received straight into the archive.
    std::unique_ptr<CReceivingBuffer> chunk;
    BYTE header[kHeaderSize];
    DWORD received = 0;
    DWORD total = 0;  // 0 until the header is in
    ULONGLONG firstByteAt = 0;
    auto spillWriteFailed = [&] {
      return CSpillFileError(static_cast<int32_t>(GetLastError()),
                             FormatStr("Failed to write socket data file '%s' (%u of a frame of %u bytes received)",
                                       spill->GetPath().c_str(), static_cast<unsigned>(received),
                                       static_cast<unsigned>(total)),
                             __FILE__, kRead, __LINE__);
    };
    // A sender that trickles its bytes holds a reading thread: the header
    // gets a fixed time from the first byte, the whole frame a time in
    // proportion to its size (GetFrameTimeLimitMs).
    ULONGLONG frameTimeMs = 0;
    auto checkFrameTime = [&] {
      if (!firstByteAt) return;
      const ULONGLONG spent = GetTickCount64() - firstByteAt;
      if (total == 0 && limits.headerTimeoutMs && spent > limits.headerTimeoutMs)
        throw Error::VmExceptionText(
            FormatStr("SocketReader: frame header not received within %u ms.", static_cast<unsigned>(limits.headerTimeoutMs)),
            __FILE__, kRead, __LINE__);
      if (total != 0 && received < total && frameTimeMs && spent > frameTimeMs)
        throw Error::VmExceptionText(
            FormatStr("SocketReader: frame of %u bytes not received within %llu ms; %u bytes came, too slowly.",
                      static_cast<unsigned>(total), static_cast<unsigned long long>(frameTimeMs),
                      static_cast<unsigned>(received)),
            __FILE__, kRead, __LINE__);
    };
    for (;;) {
      // Until the header is complete ask only for its missing bytes, later
      // only for the rest of this frame: the next frame's bytes stay in the
      // socket for the next read.
      DWORD want;
      BYTE* into;
      if (total == 0) {
        want = (received < 4 ? 4 : kHeaderSize) - received;
        into = header + received;
      } else if (spill) {
        if (!chunk) chunk = std::make_unique<CReceivingBuffer>();
        want = std::min<DWORD>(chunk->GetCapacity(), total - received);
        into = chunk->Get();
      } else {
        want = total - received;
        into = ar.MakeRoom(want);
      }
      // Never blocks, whatever mode the socket is in: a frame's missing
      // bytes are waited for with the idle limit and the abort event.
      ssize_t n = recv(m_socket, into, want, MSG_DONTWAIT);
      if (n < 0) {
        int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        if (code != WSAEWOULDBLOCK)
          throw Error::VmExceptionCommon(code, "SocketReader: Failed to read from socket", __FILE__, kRead,
                                         __LINE__);
        wait.ResetIdle();
        do {
          wait.WaitForData();
          checkFrameTime();
        } while (!wait.IsDataReady());
        continue;
      }
      if (n == 0)
        throw Error::VmExceptionText("SocketReader: transmission interrupted by the peer.", __FILE__, kRead,
                                     __LINE__);

      if (!firstByteAt) firstByteAt = GetTickCount64();
      received += static_cast<DWORD>(n);
      if (spill) {
        if (!spill->Append(into, static_cast<size_t>(n))) throw spillWriteFailed();
      } else if (total == 0) {
        ar.Write(into, static_cast<DWORD>(n));
      } else {
        ar.Advance(static_cast<DWORD>(n));
      }

      if (total == 0) {
        if (received == 4) {
          int32_t count = ReadInt32(header);
          if (count == 0) break;  // the empty reply
          if (count != 4)
            throw Error::VmExceptionText("SocketReader: invalid frame header.", __FILE__, kRead, __LINE__);
        } else if (received == kHeaderSize) {
          int32_t length = ReadInt32(header + 4);
          // The total counts its own header and is a positive 32-bit value.
          if (length < static_cast<int32_t>(kHeaderSize))
            throw Error::VmExceptionText(FormatStr("SocketReader: invalid frame length %d.", length), __FILE__,
                                         kRead, __LINE__);
          if (static_cast<DWORD>(length) > limits.maxFrameSize)
            throw Error::VmExceptionText(FormatStr("SocketReader: frame of %d bytes refused; the limit is %u bytes.",
                                                   length, static_cast<unsigned>(limits.maxFrameSize)),
                                         __FILE__, kRead, __LINE__);
          total = static_cast<DWORD>(length);
          // The frame's whole block at once, not grown while it comes.
          if (total <= kSpillLimit) ar.Reserve(total + 1);
          frameTimeMs = GetFrameTimeLimitMs(limits, total);
          if (m_observer) m_observer->SetTotal(total);
        }
      }
      if (m_observer) m_observer->SetDone(received);
      if (IsSignalled(abortEvent))
        throw Error::VmExceptionText("SocketReader: data transmission interrupted by the user.", __FILE__, kRead,
                                     __LINE__);
      checkFrameTime();
      if (total != 0 && received >= total) break;

      if (total > kSpillLimit && !spill) {
        spill = std::make_unique<Support::CBufferFile>();
        if (!ReserveSpillBytes(total))
          throw Error::VmExceptionText(
              FormatStr("SocketReader: no room to collect a frame of %u bytes; spill files are capped at %llu bytes.",
                        static_cast<unsigned>(total), static_cast<unsigned long long>(limits.spillBudget)),
              __FILE__, kRead, __LINE__);
        spill->SetReservedBytes(total);
        spill->CreateTempFile();
        if (!spill->Append(ar.GetData(), ar.GetSize())) throw spillWriteFailed();
        ar.Clear();
      }
    }

    if (spill) {
      spill->Close();
      if (!m_largeFrame.Acquire(limits.largeFrameWaitMs))
        throw Error::VmExceptionText("SocketReader: another large frame is still in memory; this one was dropped.",
                                     __FILE__, kRead, __LINE__);
      // A frame that cannot be loaded back is lost: that is an error, not an
      // empty reply.
      if (!ar.ReadFile(spill->GetPath()) || ar.GetSize() != total)
        throw CSpillFileError(static_cast<int32_t>(GetLastError()),
                              FormatStr("Failed to load socket data file '%s' (a frame of %u bytes)",
                                        spill->GetPath().c_str(), static_cast<unsigned>(total)),
                              __FILE__, kRead, __LINE__);
      spill.reset();
    }
  } catch (...) {
    ar.Clear();
    m_largeFrame.Release();
    throw;
  }
}

}  // namespace Net
