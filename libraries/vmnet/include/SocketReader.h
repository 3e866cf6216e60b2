// Reads length-prefixed blocks and framed messages from a connected socket.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "FrameLimits.h"
#include "INotif.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmFileWrite.h"
#include "VmHelpers.h"
#include "VmMemoryArchive.h"
#include "winsock.h"

namespace Net {

// The receive buffer of one read.
class CReceivingBuffer {
 public:
  static constexpr unsigned kCapacity = 0x20000;
  CReceivingBuffer() : m_capacity(kCapacity), m_buffer(new BYTE[kCapacity]) {}
  CReceivingBuffer(const CReceivingBuffer&) = delete;
  CReceivingBuffer& operator=(const CReceivingBuffer&) = delete;
  virtual ~CReceivingBuffer() { delete[] m_buffer; }
  BYTE* Get() { return m_buffer; }
  unsigned GetCapacity() const { return m_capacity; }

 private:
  unsigned m_capacity;
  BYTE* m_buffer;
};

// One-second readiness waits with a count of consecutive empty ones.
class CSocketDataWait {
 public:
  static constexpr DWORD kSliceMs = 1000;
  CSocketDataWait(SOCKET s, int idleLimit, ITransferObserver* observer)
      : m_idleCount(0), m_idleLimit(idleLimit), m_socket(s), m_dataReady(false), m_observer(observer) {}

  // Waits once; sets the data-ready flag when bytes arrived. Throws when the
  // peer closed, the transfer was aborted or the connection stayed silent
  // for more than the idle limit.
  void WaitForData();
  // Loops on WaitForData until bytes are there.
  void WaitUntilReady();
  bool IsDataReady() const { return m_dataReady; }
  void ResetIdle() { m_idleCount = 0; }

 private:
  int m_idleCount;
  int m_idleLimit;
  SOCKET m_socket;
  bool m_dataReady;
  ITransferObserver* m_observer;
};

// A spill file of a received frame could not be created, written or read
// back: this computer's disk, not the peer, is at fault (a full disk, a
// quota), and its user is the one to act.
class CSpillFileError : public Error::VmExceptionCommon {
 public:
  using Error::VmExceptionCommon::VmExceptionCommon;
  CSpillFileError* Clone() const override { return new CSpillFileError(*this); }
};

namespace Support {

// A temporary file that collects a large frame; deleted with the object,
// which also gives back the spill space reserved for it.
class CBufferFile : public VmFileWrite {
 public:
  CBufferFile() = default;
  ~CBufferFile() override;
  // Creates "vm*.tmp" in the per-user spill folder, open for writing and
  // locked for this process as long as the object lives (FrameLimits.h).
  void CreateTempFile();
  // Writes at the end; false with the error as last error.
  bool Append(const void* bytes, size_t n);
  const std::string& GetPath() const { return m_path; }
  // Spill space held for this file (see ReserveSpillBytes).
  void SetReservedBytes(uint64_t bytes) { m_reserved = bytes; }

 private:
  std::string m_path;
  int m_lockFd = -1;
  uint64_t m_written = 0;
  uint64_t m_reserved = 0;
};

}  // namespace Support

// True when the socket has bytes to read, or its end or an error to report,
// without waiting.
bool HasInput(SOCKET s);
// True when at least one byte of data waits on the socket (not its end or an
// error), without waiting.
bool HasMessageBytes(SOCKET s);

class CSocketReader {
 public:
  // Bytes taken by one receive and the archive's growth step.
  static constexpr DWORD kReceiveSize = 0x20000;
  // Frames larger than this are collected in a temporary file.
  static constexpr DWORD kSpillLimit = 0x500000;
  // The frame header: int item holding the frame's total length.
  static constexpr DWORD kHeaderSize = 8;

  CSocketReader(SOCKET s, bool waitFirst, ITransferObserver* observer = nullptr, int idleLimit = 60)
      : m_socket(s), m_waitFirst(waitFirst), m_observer(observer), m_idleLimit(idleLimit) {}
  virtual ~CSocketReader() = default;

  // Receives one block into the archive (cursor at its end, or at its start
  // when it came from a spill file): a frame of the total its header names,
  // or the 4-byte empty reply. Throws on every failure, with the archive
  // emptied. The process's frame limits apply (FrameLimits.h): a frame over
  // the largest size is refused before anything is allocated or spilled, its
  // header must be in within the header time, spill files share one budget,
  // and a frame over the spill limit is loaded into memory only while this
  // reader holds the large-frame gate, which it keeps until it is destroyed
  // or reads again.
  virtual void ReadArchive(VmMemoryArchive& ar);
  // A tighter cap than the process's for this reader's frames; 0 keeps the
  // process's.
  void SetMaxFrameSize(DWORD bytes) { m_maxFrameSize = bytes; }

  // Reads one frame and builds its message through the factory. The empty
  // reply gives null. A type id the factory does not know throws.
  template <class Factory>
  void ReadNotif(CRefCountPtr<typename Factory::BaseType>& notif, DWORD* length = nullptr) {
    notif = nullptr;
    CRefCountPtr<VmMemoryArchive> ar = new VmMemoryArchive;
    ReadArchive(*ar);
    ar->Rewind();
    int32_t total = 0;
    ar->ReadInt(total);
    if (total <= 0) return;
    if (length) *length = ar->GetSize();
    // The archive is not read again: a message's large last item may take
    // its bytes over.
    ar->AllowDetachedTail(true);
    notif = Factory::CreateObject(*ar);
    if (!notif)
      throw Error::VmExceptionText(
          FormatStr("Failed to instantiate object from socket stream. Stream size: '%d'", total), __FILE__,
          "Net::CSocketReader::ReadNotif", __LINE__);
  }

 private:
  SOCKET m_socket;
  bool m_waitFirst;
  ITransferObserver* m_observer;
  int m_idleLimit;
  DWORD m_maxFrameSize = 0;
  CLargeFrameTicket m_largeFrame;
};

}  // namespace Net
