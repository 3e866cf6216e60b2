/*
 * Holds the process-wide limits on received frames, the budget for spill files and the gate that
 * lets one large frame at a time into memory. A reader copies the limits, reserves spill space,
 * creates its file, then takes the gate before loading it back. s_lock guards the state shared by
 * threads, while a lock file in the spill folder coordinates sweeping and file creation between
 * processes. Where both are needed, the folder lock is taken first.
 */
#include "FrameLimits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "winsys.h"

namespace Net {

namespace {
std::mutex s_lock;
std::condition_variable s_gateFree;
SFrameLimits s_limits;
uint64_t s_spillReserved = 0;
bool s_gateBusy = false;
std::set<std::string> s_ownFiles;
int s_faultError = 0;
uint64_t s_faultAfter = 0;

// "vm" + six characters + ".tmp", as GetTempFileNameA makes them.
bool IsSpillFileName(const char* name) {
  // 2 + 6 + 4 = 12 characters, so the suffix begins at name + 8; checking the length first keeps
  // that offset inside the name. The folder's .lock file doesn't match and is neither swept nor
  // counted.
  const size_t n = std::strlen(name);
  return n == 12 && std::strncmp(name, "vm", 2) == 0 && std::strcmp(name + 8, ".tmp") == 0;
}

void ForEachSpillFile(const std::string& folder, const std::function<void(const std::string&)>& visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir))
    if (IsSpillFileName(entry->d_name)) visit(folder + entry->d_name);
  ::closedir(dir);
}

// Deletes the files that no process locks; the caller holds the folder's
// lock exclusive, so none is being created meanwhile.
int SweepLocked(const std::string& folder, uint64_t* bytes) {
  int count = 0;
  uint64_t total = 0;
  ForEachSpillFile(folder, [&](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    // The non-blocking lock fails while a living CBufferFile holds its own, even in this process,
    // since each open has a separate flock. A file counts only once its removal succeeded.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::unlink(path.c_str()) == 0) {
      ++count;
      total += static_cast<uint64_t>(st.st_size);
    }
    ::close(fd);
  });
  if (bytes) *bytes = total;
  return count;
}

uint64_t BytesOnDisk(const std::string& folder, const std::set<std::string>* except) {
  uint64_t total = 0;
  ForEachSpillFile(folder, [&](const std::string& path) {
    struct stat st;
    if (except && except->count(path)) return;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  });
  return total;
}
}  // namespace

SFrameLimits GetFrameLimits() {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_limits;
}

void SetFrameLimits(const SFrameLimits& limits) {
  std::lock_guard<std::mutex> lock(s_lock);
  s_limits = limits;
}

ULONGLONG GetFrameTimeLimitMs(const SFrameLimits& limits, DWORD total) {
  // Widened before the multiplication, since total * 1000 passes 32 bits above 4,294,967 bytes.
  // For example, 10,000,000 bytes at a minimum of 50,000 per second give 200,000 ms, unless the
  // floor is higher.
  const ULONGLONG byRate = limits.minFrameRate ? static_cast<ULONGLONG>(total) * 1000 / limits.minFrameRate : 0;
  return byRate > limits.frameTimeFloorMs ? byRate : limits.frameTimeFloorMs;
}

std::string GetSpillFolder() {
  char base[MAX_PATH + 1] = {0};
  SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base);
  std::string folder = base;
  for (const char* part : {"/Velmora", "/Pairwell", "/Spill"}) {
    folder += part;
    ::mkdir(folder.c_str(), 0700);
  }
  // Frames of other people's computers: only this user reads them.
  ::chmod(folder.c_str(), 0700);
  return folder + "/";
}

CSpillFolderLock::CSpillFolderLock(bool exclusive) {
  const std::string path = GetSpillFolder() + ".lock";
  m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) return;
  // A signal can interrupt the blocking flock, so it is retried. Closing the descriptor in the
  // destructor gives the lock back.
  while (::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

CSpillFolderLock::~CSpillFolderLock() {
  if (m_fd >= 0) ::close(m_fd);
}

int SweepSpillFolder(uint64_t* bytes) {
  CSpillFolderLock lock(true);
  return SweepLocked(GetSpillFolder(), bytes);
}

bool ReserveSpillBytes(uint64_t bytes) {
  const std::string folder = GetSpillFolder();
  CSpillFolderLock lock(true);
  SweepLocked(folder, nullptr);
  std::lock_guard<std::mutex> guard(s_lock);
  // This process's files on disk are within its reservations; the others'
  // (another program sharing the folder) count as they stand.
  const uint64_t others = BytesOnDisk(folder, &s_ownFiles);
  const uint64_t budget = s_limits.spillBudget;
  // The order of the checks keeps each subtraction from wrapping below zero. With a budget of 100,
  // 30 used by others and 50 reserved, a request for 20 passes (50 > 50 is false) and 21 is
  // refused.
  if (bytes > budget || others > budget - bytes || s_spillReserved > budget - bytes - others) return false;
  s_spillReserved += bytes;
  return true;
}

uint64_t GetSpillBytesOnDisk() { return BytesOnDisk(GetSpillFolder(), nullptr); }

void AddOwnSpillFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_ownFiles.insert(path);
}

void RemoveOwnSpillFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_ownFiles.erase(path);
}

void SetSpillWriteFault(int error, uint64_t failAfter) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_faultError = error;
  s_faultAfter = failAfter;
}

bool ShouldFailSpillWrite(uint64_t written, size_t n, int& error) {
  std::lock_guard<std::mutex> guard(s_lock);
  // The write that would cross the limit fails whole: with a limit of 100 and 90 written, 10 more
  // bytes pass and 11 fail. Error 0 turns the fault off.
  if (!s_faultError || written + n <= s_faultAfter) return false;
  error = s_faultError;
  return true;
}

void ReleaseSpillBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(s_lock);
  s_spillReserved = bytes > s_spillReserved ? 0 : s_spillReserved - bytes;
}

uint64_t GetReservedSpillBytes() {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_spillReserved;
}

CLargeFrameTicket::~CLargeFrameTicket() { Release(); }

bool CLargeFrameTicket::Acquire(DWORD timeoutMs) {
  if (m_held) return true;
  std::unique_lock<std::mutex> lock(s_lock);
  // Waiting releases s_lock, so the holder can get in to free the gate. On time-out m_held stays
  // false, and a later Release does nothing.
  if (!s_gateFree.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !s_gateBusy; })) return false;
  s_gateBusy = m_held = true;
  return true;
}

void CLargeFrameTicket::Release() {
  if (!m_held) return;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    s_gateBusy = m_held = false;
  }
  s_gateFree.notify_one();
}

}  // namespace Net
