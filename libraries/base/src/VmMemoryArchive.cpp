/*
 * Writes and reads typed items in the memory block of VmMemoryBuffer, and passes long output on to
 * a file descriptor. Value items are a 4-byte count and the bytes; strings put a marker byte
 * before the count. Readers check the bytes left before copying and signal no error: on short data
 * the target keeps its value, except that a string may be cut. MakeRoom calls Drain when the block
 * is full; VmFileArchive thereby fills a temporary file that Commit renames, and VmSpoolArchive
 * fills a memory file that ForEachPiece reads back.
 */
#include "VmMemoryArchive.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

VmMemoryArchive& VmMemoryArchive::WriteRaw(const void* bytes, DWORD n) {
  Write(bytes, n);
  return *this;
}

VmMemoryArchive& VmMemoryArchive::WriteItem(const void* value, int32_t n) {
  // The count is written even when it is 0 or negative; no bytes follow it then.
  Write(&n, 4);
  if (n > 0) Write(value, static_cast<DWORD>(n));
  return *this;
}

VmMemoryArchive& VmMemoryArchive::WriteStringA(const std::string& s) {
  BYTE marker = 1;
  int32_t count = static_cast<int32_t>(s.size());
  Write(&marker, 1);
  Write(&count, 4);
  if (count > 0) Write(s.data(), static_cast<DWORD>(count));
  return *this;
}

VmMemoryArchive& VmMemoryArchive::WriteStringW(const std::u16string& s) {
  BYTE marker = 1;
  // Counts code units, not bytes, so ReadStringW has to double it.
  int32_t count = static_cast<int32_t>(s.size());
  Write(&marker, 1);
  Write(&count, 4);
  // UTF-16 code units, little-endian.
  for (char16_t c : s) {
    BYTE b[2] = {static_cast<BYTE>(c & 0xFF), static_cast<BYTE>(c >> 8)};
    Write(b, 2);
  }
  return *this;
}

VmMemoryArchive& VmMemoryArchive::WriteGuid(const VmGuid& g) {
  g.Serialize(*this);
  return *this;
}

VmMemoryArchive& VmMemoryArchive::ReadRaw(void* target, DWORD n) {
  // All or nothing: with fewer than n bytes left, neither the target nor the cursor changes.
  if (GetLeft() >= n) {
    if (n) std::memcpy(target, m_data + m_pos, n);
    m_pos += n;
  }
  return *this;
}

VmMemoryArchive& VmMemoryArchive::ReadItem(void* target, DWORD width) {
  if (GetLeft() < 4) return *this;
  int32_t count;
  std::memcpy(&count, m_data + m_pos, 4);
  m_pos += 4;
  // A count of 0 or less, or one beyond the data, leaves the target alone and the cursor just
  // after the count.
  if (count > 0 && static_cast<uint64_t>(count) <= GetLeft()) {
    DWORD n = static_cast<DWORD>(count);
    // Copies at most width bytes but passes the whole item: a stored count of 8 read into 4 bytes
    // copies 4 and moves 8, so the next item still lines up.
    std::memcpy(target, m_data + m_pos, n < width ? n : width);
    m_pos += n;
  }
  return *this;
}

VmMemoryArchive& VmMemoryArchive::SkipItem() {
  BYTE scratch[1];
  // Width 0 copies nothing; scratch only provides a valid address.
  return ReadItem(scratch, 0);
}

VmMemoryArchive& VmMemoryArchive::ReadBool(bool& v) {
  // Starts from the caller's value, so a read that finds no item gives the same flag back.
  BYTE b = v ? 1 : 0;
  ReadValue(b);
  v = b != 0;
  return *this;
}

namespace {

// Reads the marker and the count of a string item. False when the item ends
// there (no marker, a marker other than 1, no room for the count, or a count
// of 0 or less); the cursor has then moved as far as it read.
bool ReadStringHeader(VmMemoryArchive& ar, int32_t& count) {
  if (ar.GetLeft() < 1) return false;
  BYTE marker = 0;
  ar.ReadRaw(&marker, 1);
  if (marker != 1 || ar.GetLeft() < 4) return false;
  ar.ReadRaw(&count, 4);
  return count > 0;
}

template <class S>
void CutAtNul(S& s) {
  size_t nul = s.find(typename S::value_type(0));
  if (nul != S::npos) s.resize(nul);
}

}  // namespace

VmMemoryArchive& VmMemoryArchive::ReadStringA(std::string& s) {
  int32_t count = 0;
  if (!ReadStringHeader(*this, count)) return *this;
  // The count is checked against the bytes present before anything is
  // sized, so a damaged count never allocates.
  if (static_cast<uint64_t>(count) <= GetLeft()) {
    s.assign(reinterpret_cast<const char*>(m_data + m_pos), static_cast<size_t>(count));
    m_pos += static_cast<DWORD>(count);
  } else if (s.size() > static_cast<size_t>(count)) {
    // Too few bytes are left: nothing is copied and the cursor stays after the count, but older
    // text is cut to the count, so "older" with a count of 2 becomes "ol".
    s.resize(static_cast<size_t>(count));
  }
  CutAtNul(s);
  return *this;
}

VmMemoryArchive& VmMemoryArchive::ReadStringW(std::u16string& s) {
  int32_t count = 0;
  if (!ReadStringHeader(*this, count)) return *this;
  // The count is positive here, and doubling it in 64 bits cannot overflow.
  uint64_t bytes = static_cast<uint64_t>(count) * 2;
  if (bytes <= GetLeft()) {
    s.resize(static_cast<size_t>(count));
    const BYTE* p = m_data + m_pos;
    for (int32_t i = 0; i < count; ++i) s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    m_pos += static_cast<DWORD>(bytes);
  } else if (s.size() > static_cast<size_t>(count)) {
    s.resize(static_cast<size_t>(count));
  }
  CutAtNul(s);
  return *this;
}

VmMemoryArchive& VmMemoryArchive::ReadGuid(VmGuid& g) {
  // Passes the integer that VmGuid::Serialize writes first; its value is not checked.
  SkipItem();
  if (GetLeft() >= 16) ReadRaw(&g.Get(), 16);
  return *this;
}

// ---------------------------------------------------------------- VmPassedOnArchive

VmPassedOnArchive::~VmPassedOnArchive() {
  if (m_fd >= 0) ::close(m_fd);
}

bool VmPassedOnArchive::Drain() {
  // A failure sticks: later pieces are no longer written. True is still returned so that the block
  // is emptied and memory stays bounded; the failure shows when Commit or ForEachPiece looks at
  // m_ok.
  if (m_ok) m_ok = m_fd >= 0 && WriteAll(m_fd, m_data, m_size);
  m_passedOn += m_size;
  return true;
}

// ---------------------------------------------------------------- VmFileArchive

VmFileArchive::VmFileArchive(std::string path) : m_path(std::move(path)) {
  m_fd = OpenTempFor(m_path, m_temp);
  // If no temporary file could be made, writes are accepted and dropped, and Commit returns false.
  m_ok = m_fd >= 0;
}

VmFileArchive::~VmFileArchive() {
  // Reached with an open file only if Commit was not called: passing false deletes the temporary
  // file and leaves the target as it was.
  if (m_fd >= 0) FinishTemp(m_fd, m_temp, m_path, false);
  // Keeps the base destructor, which runs next, from closing the descriptor a second time.
  m_fd = -1;
}

bool VmFileArchive::Commit() {
  if (m_fd < 0) return false;
  // Sends the last bytes still in the block before the file is finished.
  Drain();
  m_size = m_pos = 0;
  const int fd = m_fd;
  // Cleared first because FinishTemp closes the descriptor; a second Commit then returns false and
  // the destructors leave it alone.
  m_fd = -1;
  return FinishTemp(fd, m_temp, m_path, m_ok);
}

// ---------------------------------------------------------------- VmSpoolArchive

bool VmSpoolArchive::Drain() {
  // False makes MakeRoom grow the block instead, so without a memory file everything simply stays
  // in memory.
  if (m_noFile) return false;
  if (m_fd < 0) {
    m_fd = ::memfd_create("pairwell-spool", MFD_CLOEXEC);
    if (m_fd < 0) {
      m_noFile = true;
      return false;
    }
  }
  return VmPassedOnArchive::Drain();
}

bool VmSpoolArchive::ForEachPiece(const std::function<bool(const BYTE*, DWORD)>& fn) const {
  if (!m_ok) return false;
  // The bytes passed on are older than those in the block, so they come first.
  if (m_passedOn) {
    std::vector<BYTE> piece(kPiece);
    for (uint64_t at = 0; at < m_passedOn;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, m_passedOn - at));
      // pread leaves the descriptor's own position alone, so a later Drain still appends at the
      // end.
      ssize_t got = ::pread(m_fd, piece.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!fn(piece.data(), static_cast<DWORD>(got))) return false;
      at += static_cast<uint64_t>(got);
    }
  }
  return VmMemoryBuffer::ForEachPiece(fn);
}
