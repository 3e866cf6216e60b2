/*
 * Writes to a file through a POSIX descriptor while taking the Windows creation dispositions. A
 * descriptor of -1 means closed, and the other operations then report failure, except for an empty
 * write. Failed open and write calls leave errno in the last-error value.
 */
#include "VmFileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool VmFileWrite::Open(const std::string& path, DWORD creationDisposition) {
  Close();
  int flags = O_WRONLY | O_CLOEXEC;
  switch (creationDisposition) {
    case CREATE_NEW:
      // O_EXCL makes the open fail when the file already exists.
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  m_fd = ::open(path.c_str(), flags, 0666);
  if (m_fd < 0) SetLastError(static_cast<DWORD>(errno));
  return m_fd >= 0;
}

bool VmFileWrite::Write(const std::string& text) { return Write(text.data(), text.size()); }

bool VmFileWrite::Write(const void* bytes, size_t n) {
  if (n == 0) return true;
  if (m_fd < 0) return false;
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  // One write may take only part of the bytes, so the rest is offered again. After a failure the
  // earlier parts stay in the file.
  while (done < n) {
    ssize_t w = ::write(m_fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      SetLastError(w < 0 ? static_cast<DWORD>(errno) : ERROR_WRITE_FAULT);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void VmFileWrite::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

// Open starts at offset 0, so appending needs this call first.
bool VmFileWrite::SeekToEnd() { return m_fd >= 0 && ::lseek(m_fd, 0, SEEK_END) >= 0; }

int64_t VmFileWrite::GetSize() const {
  struct stat st;
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
  return st.st_size;
}

bool VmFileWrite::Flush() { return m_fd >= 0 && ::fsync(m_fd) == 0; }
