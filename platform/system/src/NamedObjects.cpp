// Named events and mutexes shared by the processes of one user: one POSIX
// shared-memory segment per name holding process-shared robust mutexes and a
// condition variable. Creating, opening and closing happen under a per-user
// lock file, so a name is never half made; the segment records which
// processes hold it, so a name whose holders all died starts afresh.
#include "Internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Platform::detail {

namespace {

// Implements the named objects as mappings of a shared segment. Attach opens or creates the
// segment, decides whether its contents still count, records this process in the opener table and
// wraps the mapping in a NamedEvent or NamedMutex, whose destructor undoes the record and removes
// the name after the last holder. Event state is guarded by the segment's lock, while a named
// mutex is the segment's owner mutex itself. Locks are taken in the order NameLock, then segment
// lock. Since these objects have no descriptor, a wait on several of them polls in slices, and a
// wait on one uses BlockingWait.
constexpr uint32_t kMagic = 0x50574E4Fu;  // "PWNO"
constexpr uint32_t kKindEvent = 1;
constexpr uint32_t kKindMutex = 2;
// Limits the processes per name, not the handles: a process uses one slot however often it opens
// the name.
constexpr int kMaxOpeners = 128;

// Mapped by each process that uses the name, so they must all agree on this layout. It may hold no
// pointers into one process. A slot in openers is free when pid is 0; count is the number of
// objects that process has on the segment.
struct Segment {
  uint32_t magic;
  uint32_t kind;
  pthread_mutex_t lock;   // guards the fields below; robust
  pthread_cond_t cond;    // signalled on every SetEvent
  int32_t manualReset;
  int32_t signalled;
  pthread_mutex_t owner;  // the named mutex itself: robust, recursive
  struct {
    pid_t pid;
    int32_t count;
  } openers[kMaxOpeners];
};

std::mutex gNameLock;  // flock does not exclude threads of one process

// Guards creating, opening and closing for the threads of this process and for other processes.
// guard_ is taken before the file lock and, being a member, released after the destructor has
// closed fd_. It isn't recursive: a thread that holds one must not create another or destroy a
// NamedObject.
class NameLock {
 public:
  NameLock() : guard_(gNameLock) {
    std::string path = "/pairwell-" + std::to_string(getuid()) + ".lock";
    fd_ = shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
    }
  }
  ~NameLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// With EOWNERDEAD the lock is held, but its last owner died inside it. It must be marked
// consistent before the unlock, or the mutex becomes unusable for everyone.
void LockRobust(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
}

// Overwrites the whole segment, opener table included, so the caller must hold NameLock and know
// that no live process uses it.
void InitSegment(Segment* s, uint32_t kind, bool manual, bool signalled) {
  std::memset(s, 0, sizeof *s);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&s->lock, &ma);
  // Set after lock was initialized, so just owner is recursive.
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&s->owner, &ma);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  // Must be the clock Deadline reads, or timed waits would end at the wrong moment.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cond, &ca);
  pthread_condattr_destroy(&ca);
  s->kind = kind;
  s->manualReset = manual;
  s->signalled = signalled;
  // Written last with release order and read with acquire in Attach: a segment that carries the
  // magic is fully initialized, and one whose creator died halfway is recognized and set up again.
  __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
}

// Signal 0 just tests for existence. An error other than ESRCH, such as EPERM, means the process
// exists.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Absolute time ms from now. For 1500 ms at 10 s 700000000 ns the sum is 11 s 1200000000 ns, which
// carries to 12 s 200000000 ns. Less than one second of nanoseconds is added, so one carry is
// enough.
timespec Deadline(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

class NamedObject : public KObject {
 public:
  NamedObject(std::string shmName, Segment* seg) : shmName_(std::move(shmName)), seg_(seg) {}
  // Gives back one opening. With two objects on the name in this process, count drops from 2 to 1
  // and the slot stays. Slots of dead processes are cleared on the way, so they don't keep the
  // name alive. NameLock is held from the count to the unlink, so no process can attach to a name
  // about to vanish. The mapping goes last because the lock lives in it.
  ~NamedObject() override {
    NameLock names;
    LockRobust(&seg_->lock);
    bool anyLeft = false;
    pid_t me = getpid();
    for (auto& o : seg_->openers) {
      if (o.pid == me && o.count > 0 && --o.count == 0) o.pid = 0;
      if (o.pid != 0 && o.pid != me && !Alive(o.pid)) o.pid = 0, o.count = 0;
      if (o.pid != 0) anyLeft = true;
    }
    pthread_mutex_unlock(&seg_->lock);
    if (!anyLeft) shm_unlink(shmName_.c_str());
    munmap(seg_, sizeof(Segment));
  }
  Segment* seg() const { return seg_; }

 protected:
  std::string shmName_;
  Segment* seg_;
};

class NamedEvent : public NamedObject {
 public:
  using NamedObject::NamedObject;
  // Test and reset share one lock hold, so an auto-reset signal goes to a single taker across all
  // processes.
  int TryAcquire() override {
    LockRobust(&seg_->lock);
    int r = seg_->signalled ? 1 : 0;
    if (r && !seg_->manualReset) seg_->signalled = 0;
    pthread_mutex_unlock(&seg_->lock);
    return r;
  }
  bool IsReady() override {
    LockRobust(&seg_->lock);
    bool r = seg_->signalled != 0;
    pthread_mutex_unlock(&seg_->lock);
    return r;
  }
  // Goes through Change so that waiters blocked on the condition wake for the returned signal.
  void Undo() override {
    if (!seg_->manualReset) Change(true);
  }
  long BlockingWait(DWORD ms) override {
    // For an endless wait the value isn't used.
    timespec until = Deadline(ms == INFINITE ? 0 : ms);
    LockRobust(&seg_->lock);
    // A broadcast wakes all waiters, but an auto-reset signal serves one, so each must look again
    // after it has the lock.
    while (!seg_->signalled) {
      int rc = ms == INFINITE ? pthread_cond_wait(&seg_->cond, &seg_->lock)
                              : pthread_cond_timedwait(&seg_->cond, &seg_->lock, &until);
      if (rc == EOWNERDEAD) pthread_mutex_consistent(&seg_->lock);
      // A signal that arrives together with the timeout still counts as success.
      if (rc == ETIMEDOUT && !seg_->signalled) {
        pthread_mutex_unlock(&seg_->lock);
        return WAIT_TIMEOUT;
      }
    }
    if (!seg_->manualReset) seg_->signalled = 0;
    pthread_mutex_unlock(&seg_->lock);
    return WAIT_OBJECT_0;
  }
  // Wakes waiters in BlockingWait. Waits over several objects don't use the condition and notice
  // the change at their next slice.
  void Change(bool set) {
    LockRobust(&seg_->lock);
    seg_->signalled = set;
    if (set) pthread_cond_broadcast(&seg_->cond);
    pthread_mutex_unlock(&seg_->lock);
  }
};

// Ownership belongs to the thread that locked the pthread mutex, so releasing and undoing must
// happen on that same thread. The kernel reports a dead owner through EOWNERDEAD, which becomes
// the abandoned result.
class NamedMutex : public NamedObject {
 public:
  using NamedObject::NamedObject;
  int TryAcquire() override {
    int rc = pthread_mutex_trylock(&seg_->owner);
    if (rc == 0) return 1;
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&seg_->owner);
      return 2;
    }
    return 0;
  }
  // Probes by taking the mutex and giving it back at once. For the thread that already owns it the
  // recursive lock succeeds and the count ends where it began.
  bool IsReady() override {
    int rc = pthread_mutex_trylock(&seg_->owner);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&seg_->owner);
    if (rc == 0 || rc == EOWNERDEAD) {
      pthread_mutex_unlock(&seg_->owner);
      return true;
    }
    return false;
  }
  void Undo() override { pthread_mutex_unlock(&seg_->owner); }
  long BlockingWait(DWORD ms) override {
    int rc;
    if (ms == INFINITE) {
      rc = pthread_mutex_lock(&seg_->owner);
    } else {
      timespec until = Deadline(ms);
      // Takes the clock explicitly because Deadline counts on the monotonic clock, while
      // pthread_mutex_timedlock would read the time as wall clock.
      rc = pthread_mutex_clocklock(&seg_->owner, CLOCK_MONOTONIC, &until);
    }
    if (rc == 0) return WAIT_OBJECT_0;
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&seg_->owner);
      return WAIT_ABANDONED_0;
    }
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    SetLastError(static_cast<DWORD>(rc));
    return static_cast<long>(WAIT_FAILED);
  }
  int Release() { return pthread_mutex_unlock(&seg_->owner); }
};

// Returns null with error set, or an object whose opening is recorded. existed tells whether a
// live object was joined; in that case manual and initial have no effect.
std::shared_ptr<KObject> Attach(const std::string& name, uint32_t kind, bool manual, bool initial,
                                bool openOnly, bool& existed, int& error) {
  std::string shm;
  if (!SharedMemoryName(name, "obj", shm)) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Held until the function returns, so checking the holders, initializing and recording this
  // process appear as one step to other processes.
  NameLock names;
  bool created = false;
  // Opened first without O_CREAT, to learn whether the name existed.
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && !openOnly) {
    fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) {
    error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno;
    return nullptr;
  }
  struct stat st {};
  if (!created && (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Segment)))) {
    // A segment left unfinished by a crash during creation: start afresh.
    created = true;
  }
  // Must come before the mapping is used, since touching pages past the end of the segment raises
  // SIGBUS.
  if (created && ftruncate(fd, sizeof(Segment)) != 0) {
    error = errno;
    close(fd);
    shm_unlink(shm.c_str());
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping keeps the segment alive without the descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    error = errno;
    return nullptr;
  }
  auto* seg = static_cast<Segment*>(p);
  bool fresh = created || __atomic_load_n(&seg->magic, __ATOMIC_ACQUIRE) != kMagic;
  pid_t me = getpid();
  // This process's own slot counts as alive without a check. Slots of dead processes are freed
  // here, which also makes room in the table.
  if (!fresh) {
    LockRobust(&seg->lock);
    bool anyAlive = false;
    for (auto& o : seg->openers) {
      if (o.pid != 0 && o.pid != me && !Alive(o.pid)) o.pid = 0, o.count = 0;
      if (o.pid != 0) anyAlive = true;
    }
    pthread_mutex_unlock(&seg->lock);
    // Every holder died without closing: the object is gone, as on the original.
    if (!anyAlive) fresh = true;
  }
  // Checked after the holders, so a name left behind by a dead event can be reused for a mutex.
  if (!fresh && seg->kind != kind) {
    munmap(p, sizeof(Segment));
    error = ERROR_INVALID_HANDLE;  // the name belongs to an object of the other kind
    return nullptr;
  }
  if (fresh) {
    // Opening must not revive an object whose holders are all gone.
    if (openOnly && !created) {
      munmap(p, sizeof(Segment));
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // Initial ownership of a mutex can't be stored as a flag; it is taken at the end by locking.
    InitSegment(seg, kind, manual, kind == kKindEvent && initial);
  }
  existed = !fresh;
  LockRobust(&seg->lock);
  bool recorded = false;
  // Looks through the whole table for this process before using a free slot, because its slot may
  // come after a freed one. Otherwise it would get two entries.
  for (auto& o : seg->openers)
    if (o.pid == me) o.count++, recorded = true;
  for (auto& o : seg->openers)
    if (!recorded && o.pid == 0) o.pid = me, o.count = 1, recorded = true;
  pthread_mutex_unlock(&seg->lock);
  if (!recorded) {
    munmap(p, sizeof(Segment));
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::shared_ptr<KObject> obj;
  if (kind == kKindEvent) {
    obj = std::make_shared<NamedEvent>(shm, seg);
  } else {
    auto m = std::make_shared<NamedMutex>(shm, seg);
    // NameLock is still held, so no other process can attach and lock the new mutex first. The
    // creating thread becomes the owner.
    if (fresh && initial) m->TryAcquire();
    obj = m;
  }
  return obj;
}

}  // namespace

// Builds the name from user id, kind and cleaned name: for kind "obj", "Global\app\lock" loses its
// prefix and ends in "-obj-app_lock". Separators are replaced because a portable shared-memory
// name has no slash after the first. The length is checked after the prefix is removed: 200
// characters pass, 201 fail. Upper and lower case stay distinct.
bool SharedMemoryName(const std::string& name, const char* kind, std::string& out) {
  std::string n = name;
  for (const char* prefix : {"Global\\", "Local\\"})
    if (n.compare(0, std::strlen(prefix), prefix) == 0) n = n.substr(std::strlen(prefix));
  if (n.empty() || n.size() > 200) return false;
  for (char& c : n)
    if (c == '/' || c == '\\') c = '_';
  out = "/pairwell-" + std::to_string(getuid()) + "-" + kind + "-" + n;
  return true;
}

std::shared_ptr<KObject> CreateNamedEvent(const std::string& name, bool manualReset, bool initialState,
                                          bool openOnly, bool& existed, int& error) {
  return Attach(name, kKindEvent, manualReset, initialState, openOnly, existed, error);
}

// A mutex has no manual-reset mode, so false is passed; initialOwner travels as the initial state.
std::shared_ptr<KObject> CreateNamedMutex(const std::string& name, bool initialOwner, bool openOnly,
                                          bool& existed, int& error) {
  return Attach(name, kKindMutex, false, initialOwner, openOnly, existed, error);
}

bool IsNamedEvent(KObject* o) { return dynamic_cast<NamedEvent*>(o) != nullptr; }
bool IsNamedMutex(KObject* o) { return dynamic_cast<NamedMutex*>(o) != nullptr; }

bool SetNamedEvent(KObject* o, bool set) {
  auto* e = dynamic_cast<NamedEvent*>(o);
  if (!e) return false;
  e->Change(set);
  return true;
}

// Returns 0 or a system-layer error code ready for SetLastError. Any failed unlock is reported as
// ERROR_NOT_OWNER.
int ReleaseNamedMutex(KObject* o) {
  auto* m = dynamic_cast<NamedMutex*>(o);
  if (!m) return ERROR_INVALID_HANDLE;
  int rc = m->Release();
  return rc == 0 ? 0 : ERROR_NOT_OWNER;
}

}  // namespace Platform::detail
