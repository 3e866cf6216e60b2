// Paging-file mappings on POSIX shared memory. A named block is the segment
// "/pairwell-<uid>-map-<name>": one header page (the processes that hold the
// block, by handle or view) followed by the block itself. Creating, opening,
// mapping and closing run under the same per-user lock file as the named
// kernel objects, so a block is never half made and the last holder to leave
// removes it.
#include "winmap.h"

#include "Internal.h"
#include "textconv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace Platform::detail {
namespace {

// Create and Open find or build a segment, take a hold in its header for this process and wrap the
// descriptor in a Mapping behind a handle. MapViewOfFile takes a further hold and its own
// descriptor for each view and records both in gViews, and UnmapViewOfFile gives them back, so
// handles and views may be closed in any order. Header access is serialised by Lock, which is not
// recursive: code that has one must not call AddHold or Release, or destroy a named Mapping.
// gViewLock guards only the view table and is not held while a Lock is taken.
constexpr uint32_t kMagic = 0x50574D50u;  // "PWMP"
constexpr size_t kHeaderBytes = 4096;
constexpr int kMaxHolders = 128;
constexpr uint64_t kMaxBlockBytes = 1ull << 30;
// View offsets must be multiples of this. As it is itself a multiple of kHeaderBytes, adding the
// header keeps the file offset aligned for mmap on 4096-byte pages.
constexpr uint64_t kGranularity = 65536;

// Lives in shared memory and is read by other processes, so its layout must stay the same for all
// of them. A holder slot with pid 0 is free; count is the number of handles and views that process
// has.
struct Header {
  uint32_t magic;
  uint32_t writable;
  uint64_t size;
  struct {
    pid_t pid;
    int32_t count;
  } holders[kMaxHolders];
};
static_assert(sizeof(Header) <= kHeaderBytes);

std::mutex gLock;  // flock does not order the threads of one process

// Takes the process mutex first, then the file lock. On destruction close drops the file lock
// before guard_ lets the next thread in.
class Lock {
 public:
  Lock() : guard_(gLock) {
    std::string path = "/pairwell-" + std::to_string(getuid()) + ".lock";
    fd_ = shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
  }
  ~Lock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Signal 0 only probes. A failure other than ESRCH, such as EPERM, still means that the process
// exists.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Drops holders that died; true when a live one is left.
bool Prune(Header* h) {
  bool any = false;
  for (auto& o : h->holders) {
    // The own entry is kept without a probe, so a block held by this process counts as live.
    if (o.pid != 0 && o.pid != getpid() && !Alive(o.pid)) o.pid = 0, o.count = 0;
    if (o.pid != 0) any = true;
  }
  return any;
}

// Looks for an entry of this process before taking a free slot, so a process has one entry however
// many holds it takes. False means that all 128 slots belong to other processes.
bool Hold(Header* h) {
  for (auto& o : h->holders)
    if (o.pid == getpid()) return ++o.count, true;
  for (auto& o : h->holders)
    if (o.pid == 0) return o.pid = getpid(), o.count = 1, true;
  return false;
}

// Gives up one hold of this process; true when nobody holds the block now.
bool Unhold(Header* h) {
  // With two holds the count drops to 1 and the slot stays; the next call brings it to 0 and frees
  // the slot.
  for (auto& o : h->holders)
    if (o.pid == getpid() && o.count > 0 && --o.count == 0) o.pid = 0;
  return !Prune(h);
}

class Mapping : public KObject {
 public:
  // Named: shm is the segment's name and fd stays open for views.
  Mapping(std::string shm, int fd, uint64_t size, bool writable)
      : shm_(std::move(shm)), fd_(fd), size_(size), writable_(writable) {}
  ~Mapping() override {
    // Must come before close, because Release reaches the header through this descriptor. Unnamed
    // blocks keep no holders.
    if (!shm_.empty()) Release(shm_, fd_);
    close(fd_);
  }
  // A mapping cannot be waited for: it is never ready, and a blocking wait fails at once.
  int TryAcquire() override { return 0; }
  bool IsReady() override { return false; }
  long BlockingWait(DWORD) override {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<long>(WAIT_FAILED);
  }

  // Gives up one hold on a named block; removes it when nobody holds it.
  static void Release(const std::string& shm, int fd) {
    Lock lock;
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    auto* h = static_cast<Header*>(p);
    // Dead holders are pruned here too, so a crashed process does not keep the segment alive.
    bool last = Unhold(h);
    if (last) {
      // A newer block of the same name may have replaced ours: only unlink our own.
      struct stat mine {}, named {};
      int current = shm_open(shm.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (current >= 0) {
        if (fstat(fd, &mine) == 0 && fstat(current, &named) == 0 && mine.st_ino == named.st_ino)
          shm_unlink(shm.c_str());
        close(current);
      }
    }
    munmap(p, kHeaderBytes);
  }
  // Takes one more hold (for a view).
  bool AddHold() {
    // Unnamed memory is freed by the kernel with its last descriptor and view, so it needs no
    // count.
    if (shm_.empty()) return true;
    Lock lock;
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    bool ok = Hold(static_cast<Header*>(p));
    munmap(p, kHeaderBytes);
    return ok;
  }

  std::string shm_;
  int fd_;
  uint64_t size_;
  bool writable_;
};

struct View {
  size_t length;
  std::string shm;  // empty for an unnamed mapping
  int fd;           // a duplicate, so the view outlives the handle
};
// Guards gViews, which is keyed by the start address that mmap returned.
std::mutex gViewLock;
std::map<uintptr_t, View> gViews;

HANDLE Create(HANDLE file, DWORD protect, DWORD high, DWORD low, const std::string* name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Only the low byte holds the page protection; higher flag bits are ignored.
  DWORD access = protect & 0xFF;
  if (access != PAGE_READONLY && access != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // For example, high 0 and low 65536 give 64 KiB, while high 1 and low 0 give 4 GiB and are
  // refused. Zero is refused too, as there is no file to take a size from.
  uint64_t size = (uint64_t(high) << 32) | low;
  if (size == 0 || size > kMaxBlockBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool writable = access == PAGE_READWRITE;
  if (!name || name->empty()) {
    // The header page is reserved here as well, though unused, so that MapViewOfFile can apply the
    // same offset to both kinds of block.
    int fd = memfd_create("pairwell-map", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kHeaderBytes + size)) != 0) {
      SetLastError(static_cast<DWORD>(errno));
      if (fd >= 0) close(fd);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::make_shared<Mapping>(std::string(), fd, size, writable));
  }
  std::string shm;
  if (!SharedMemoryName(*name, "map", shm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Lock lock;
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    close(fd);
    return nullptr;
  }
  // A fresh segment has length 0, and touching a mapped page beyond the end of the file raises
  // SIGBUS. The header must therefore exist before it is read.
  if (st.st_size < static_cast<off_t>(kHeaderBytes) && ftruncate(fd, kHeaderBytes) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    SetLastError(static_cast<DWORD>(errno));
    close(fd);
    return nullptr;
  }
  auto* h = static_cast<Header*>(p);
  bool existed = h->magic == kMagic && Prune(h);
  if (!existed) {
    // New, unfinished, or left by holders that all died: start afresh, zeroed.
    if (ftruncate(fd, kHeaderBytes) != 0 || ftruncate(fd, static_cast<off_t>(kHeaderBytes + size)) != 0) {
      SetLastError(static_cast<DWORD>(errno));
      munmap(p, kHeaderBytes);
      close(fd);
      return nullptr;
    }
    // Cutting the file to the header discarded the old block, but the header page itself survived
    // and must be cleared. The magic is written last, so a header that was only partly filled in
    // is not taken for a finished one.
    std::memset(h, 0, sizeof *h);
    h->size = size;
    h->writable = writable;
    h->magic = kMagic;
  }
  // An existing block keeps its size: asking for 4096 bytes of a block made with 65536 yields a
  // handle to 65536.
  uint64_t actual = h->size;
  bool held = Hold(h);
  munmap(p, kHeaderBytes);
  // Only possible for an existing block, since a new header has every slot free; there is nothing
  // to undo but the descriptor.
  if (!held) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = AddHandle(std::make_shared<Mapping>(shm, fd, actual, writable));
  // The caller gets a handle in both cases and tells an existing block from a new one by the last
  // error.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE Open(DWORD access, const std::string& name) {
  std::string shm;
  if (!SharedMemoryName(name, "map", shm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Lock lock;
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : static_cast<DWORD>(errno));
    return nullptr;
  }
  struct stat st {};
  void* p = MAP_FAILED;
  // A segment shorter than its header is one whose creation did not finish; it is reported as not
  // found.
  if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kHeaderBytes))
    p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* h = static_cast<Header*>(p);
  // A segment whose holders have all died counts as absent. It is left in place, and the next
  // Create of that name resets it.
  bool alive = h->magic == kMagic && Prune(h) &&
               st.st_size >= static_cast<off_t>(kHeaderBytes + h->size);
  if (!alive) {
    munmap(p, kHeaderBytes);
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Write access needs both a block created writable and a request for it; otherwise the handle is
  // read-only.
  bool writable = h->writable && (access & FILE_MAP_WRITE) != 0;
  uint64_t size = h->size;
  bool held = Hold(h);
  munmap(p, kHeaderBytes);
  if (!held) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return AddHandle(std::make_shared<Mapping>(shm, fd, size, writable));
}

}  // namespace
}  // namespace Platform::detail

using namespace Platform::detail;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low, LPCSTR name) {
  std::string n = name ? name : "";
  return Create(file, protect, high, low, &n);
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low, LPCWSTR name) {
  std::string n = name ? Platform::Utf16ToUtf8(name, std::char_traits<char16_t>::length(name)) : std::string();
  return Create(file, protect, high, low, &n);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Open(access, name);
}

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Open(access, Platform::Utf16ToUtf8(name, std::char_traits<char16_t>::length(name)));
}

LPVOID MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  auto mapping = Lookup<Mapping>(handle);
  if (!mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  bool write = (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
  uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
  if (offset % kGranularity != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The offset is tested first, so the subtraction cannot wrap. With size 131072 and offset 65536,
  // up to 65536 bytes may be asked for.
  if ((write && !mapping->writable_) || offset >= mapping->size_ || bytes > mapping->size_ - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Zero bytes means everything from the offset to the end of the block.
  size_t length = bytes ? bytes : static_cast<size_t>(mapping->size_ - offset);
  int fd = dup(mapping->fd_);
  if (fd < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return nullptr;
  }
  // The hold is taken before mapping, so the block stays held even if another thread closes the
  // handle meanwhile.
  if (!mapping->AddHold()) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The block starts after the header: view offset 65536 is file offset 69632.
  void* p = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                 static_cast<off_t>(kHeaderBytes + offset));
  if (p == MAP_FAILED) {
    // Saved first, because Release and close may change errno.
    DWORD error = static_cast<DWORD>(errno);
    if (!mapping->shm_.empty()) Mapping::Release(mapping->shm_, fd);
    close(fd);
    SetLastError(error);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gViewLock);
  gViews[reinterpret_cast<uintptr_t>(p)] = View{length, mapping->shm_, fd};
  SetLastError(ERROR_SUCCESS);
  return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  View view;
  {
    // The record is removed before munmap. Once the range is free, another thread's MapViewOfFile
    // may receive the same address, and its new record must not be the one erased.
    std::lock_guard<std::mutex> lock(gViewLock);
    auto it = gViews.find(reinterpret_cast<uintptr_t>(base));
    if (it == gViews.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    view = it->second;
    gViews.erase(it);
  }
  munmap(const_cast<void*>(base), view.length);
  // Uses the view's own name and descriptor, as the Mapping may already be gone.
  if (!view.shm.empty()) Mapping::Release(view.shm, view.fd);
  close(view.fd);
  return TRUE;
}
