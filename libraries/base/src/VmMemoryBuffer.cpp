/*
 * Holds a growing heap block with a size, a capacity and a cursor, and moves such blocks to and
 * from files. Write asks MakeRoom for space at the cursor, copies, and calls Advance; a full block
 * is first offered to Drain, which a derived archive can use to empty it. WriteFile does not touch
 * the target directly: OpenTempFor creates a file beside it, WriteAll fills that, and FinishTemp
 * renames it into place, so a failed write leaves the old file.
 */
#include "VmMemoryBuffer.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {
// Shared by all threads; together with the process id it tells apart the temporary files of one
// process.
std::atomic<unsigned> s_tempCounter{0};
}  // namespace

VmMemoryBuffer::~VmMemoryBuffer() { Clear(); }

void VmMemoryBuffer::Clear() {
  std::free(m_data);
  m_data = nullptr;
  m_capacity = 0;
  m_size = 0;
  m_pos = 0;
}

void VmMemoryBuffer::TakeTailOf(VmMemoryBuffer& other, DWORD offset) {
  // Without this test the Clear below would destroy the very data to be kept.
  if (&other == this) return;
  Clear();
  if (offset >= other.m_size) {
    other.Clear();
    return;
  }
  DWORD n = other.m_size - offset;
  // The two ranges may overlap, hence memmove. With 10 bytes and offset 4, six bytes move to the
  // front and the capacity then shrinks to 7.
  if (offset) std::memmove(other.m_data, other.m_data + offset, n);
  m_data = other.m_data;
  m_capacity = other.m_capacity;
  m_size = n;
  m_pos = 0;
  other.m_data = nullptr;
  other.m_capacity = other.m_size = other.m_pos = 0;
  // Give back what the moved-away head took, keeping the spare byte that a
  // write always leaves.
  if (m_capacity > n + 1) {
    // If realloc fails, the old block is still valid and is simply kept at its larger size.
    if (void* p = std::realloc(m_data, n + 1)) {
      m_data = static_cast<BYTE*>(p);
      m_capacity = n + 1;
    }
  }
}

void VmMemoryBuffer::Reserve(DWORD capacity) {
  if (capacity <= m_capacity) return;
  // The result goes to p first, so m_data still owns the old block when the exception is thrown.
  void* p = std::realloc(m_data, capacity);
  if (!p) throw std::bad_alloc();
  m_data = static_cast<BYTE*>(p);
  m_capacity = capacity;
}

BYTE* VmMemoryBuffer::MakeRoom(DWORD n) {
  // Greater or equal: one spare byte always remains after a write.
  if (static_cast<uint64_t>(m_pos) + n >= m_capacity) {
    // Drains only with the cursor at the end; anywhere else the caller is overwriting, and the
    // bytes after the cursor must stay.
    if (m_pos == m_size && m_size > 0 && Drain()) {
      m_size = m_pos = 0;
      // Strictly less, to keep the spare byte; a larger n goes on to grow the emptied block.
      if (n < m_capacity) return m_data;
    }
    uint64_t need = static_cast<uint64_t>(m_capacity) + (n > m_growStep ? n : m_growStep);
    if (need > 0xFFFFFFFFull) throw std::bad_alloc();
    // At least half again what it holds: grown by the step alone, a buffer
    // written in small pieces (a folder cache of thousands of records) was
    // copied whole for every few hundred bytes.
    uint64_t grown = std::max<uint64_t>(need, static_cast<uint64_t>(m_capacity) + m_capacity / 2);
    // Near the 32-bit limit the extra half may not fit, while need has already passed the check.
    if (grown > 0xFFFFFFFFull) grown = need;
    Reserve(static_cast<DWORD>(grown));
  }
  return m_data + m_pos;
}

bool VmMemoryBuffer::ForEachPiece(const std::function<bool(const BYTE*, DWORD)>& fn) const {
  // An empty buffer counts as success without a call to fn.
  return m_size == 0 || fn(m_data, m_size);
}

void VmMemoryBuffer::Write(const void* bytes, DWORD n) {
  BYTE* at = MakeRoom(n);
  if (n) std::memcpy(at, bytes, n);
  Advance(n);
}

bool VmMemoryBuffer::ReadFile(const std::string& path) {
  Clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Takes only regular files whose size is not 0 and fits in 32 bits; an empty file therefore
  // fails just as a missing one does, and the buffer is left empty.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
    ::close(fd);
    return false;
  }
  DWORD size = static_cast<DWORD>(st.st_size);
  BYTE* block = static_cast<BYTE*>(std::malloc(size));
  if (!block) {
    ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::read(fd, block + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    // End of file before size bytes means the file shrank after fstat; the length check below then
    // refuses it.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  if (done != size) {
    std::free(block);
    return false;
  }
  m_data = block;
  m_capacity = size;
  m_size = size;
  m_pos = 0;
  return true;
}

int VmMemoryBuffer::RemoveStaleTempFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 2 || name[0] != '.') continue;
    // The last ".tmp" counts, because the target's own name may contain one too.
    size_t tmp = name.rfind(".tmp");
    if (tmp == std::string::npos || tmp == 0) continue;
    // "<pid>_<counter>" after ".tmp", digits only.
    std::string tail = name.substr(tmp + 4);
    size_t underscore = tail.find('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == tail.size()) continue;
    if (tail.find_first_not_of("0123456789_") != std::string::npos || tail.find('_', underscore + 1) != std::string::npos)
      continue;
    // At most nine digits, so stol cannot overflow and the value fits a pid_t.
    if (underscore > 9) continue;
    pid_t pid = static_cast<pid_t>(std::stol(tail.substr(0, underscore)));
    // A writer that still runs may be about to rename its file.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = (folder.empty() ? std::string() : folder + "/") + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link with such a name is left in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

int VmMemoryBuffer::OpenTempFor(const std::string& path, std::string& temp) {
  if (path.empty()) return -1;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The same folder keeps the later rename within one file system. For "dir/a.dat" the name starts
  // "dir/.a.dat.tmp", the form RemoveStaleTempFiles looks for.
  std::string prefix = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name + ".tmp";
  // The kernel applies the umask to a new file; an existing file's
  // permissions are carried over below.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = prefix + std::to_string(::getpid()) + "_" + std::to_string(s_tempCounter.fetch_add(1) + static_cast<unsigned>(attempt));
    // O_EXCL refuses a name already in use, and the loop then tries another, up to 100 times.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return -1;
  }
  return fd;
}

bool VmMemoryBuffer::WriteAll(int fd, const BYTE* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool VmMemoryBuffer::FinishTemp(int fd, const std::string& temp, const std::string& path, bool ok) {
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closes even after an earlier failure, so the caller must not use fd again whatever the result.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  SyncFolderOf(path);
  return true;
}

bool VmMemoryBuffer::WriteFile(const std::string& path) const {
  std::string temp;
  int fd = OpenTempFor(path, temp);
  if (fd < 0) return false;
  return FinishTemp(fd, temp, path, WriteAll(fd, m_data, m_size));
}

void VmMemoryBuffer::SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a.dat" gives ".", "/a.dat" gives "/", and "/x/a.dat" gives "/x".
  std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to sync the folder is not reported: the rename has already taken place.
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}
