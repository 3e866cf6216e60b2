// Handle table, unnamed events and mutexes, and the waits over all kernel
// objects. Unnamed objects signal through an eventfd that poll watches, so a
// wait can also watch sockets bound to its events.
#include "Internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace Platform::detail {

namespace {

// Maps numeric handles to shared KObjects and builds the event, mutex, wait and critical-section
// calls on top of that table. A call turns its handle into a shared_ptr with LookupHandle and then
// works on the object without the table lock, so closing a handle can't free an object in use.
// Waits end up in Wait, which tries to take the objects, sleeps in poll and tries again; poll is a
// hint that something changed, and TryAcquire decides. Calls given a non-empty name go to the
// process-shared objects, the others create an Event or Mutex here.
std::mutex gTableLock;
// Allocated once and never deleted, so handles still work in code that runs during static
// destruction at exit. Callers must hold gTableLock while they use the returned map.
std::unordered_map<uintptr_t, std::shared_ptr<KObject>>& Table() {
  static auto* table = new std::unordered_map<uintptr_t, std::shared_ptr<KObject>>();
  return *table;
}
// Guarded by gTableLock. Values rise by 4 (0x1000, 0x1004, 0x1008) and a closed one is not handed
// out again, so a stale handle fails its lookup instead of reaching a newer object.
uintptr_t gNextHandle = 0x1000;

// eventfd used as a level: readable while the counter is non-zero.
class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Adds 1 to the counter. Event and Mutex call this on a change to signalled or free, which keeps
  // the counter at 0 or 1. A write cut short by a signal is repeated, or the wakeup would be lost.
  void Raise() {
    uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // One read returns the whole counter and resets it to zero. The descriptor is non-blocking, so
  // draining an empty counter fails with EAGAIN and ends the loop instead of hanging.
  void Drain() {
    uint64_t v;
    while (read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

}  // namespace

// The kernel thread id, cached per thread to save a system call on each mutex operation. Mutex
// ownership is compared against it.
pid_t CurrentTid() {
  thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

HANDLE AddHandle(std::shared_ptr<KObject> object) {
  std::lock_guard<std::mutex> lock(gTableLock);
  uintptr_t h = gNextHandle;
  gNextHandle += 4;
  Table()[h] = std::move(object);
  return reinterpret_cast<HANDLE>(h);
}

// Returns a reference of its own, taken under the lock: the object stays alive for the caller even
// if another thread closes the handle right after. Null for an unknown handle; the last error is
// left to the caller.
std::shared_ptr<KObject> LookupHandle(HANDLE h) {
  std::lock_guard<std::mutex> lock(gTableLock);
  auto it = Table().find(reinterpret_cast<uintptr_t>(h));
  return it == Table().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- unnamed event
class Event : public KObject {
 public:
  Event(bool manual, bool initial) : manual_(manual) {
    if (initial) Set();
  }
  bool Valid() const { return efd_.Valid(); }
  int PollFd() const override { return efd_.Fd(); }
  // signalled_ and the eventfd counter change together under m_. Setting an event that is already
  // set does nothing, so two sets before a wait release one auto-reset waiter, not two.
  void Set() {
    std::lock_guard<std::mutex> lock(m_);
    if (!signalled_) {
      signalled_ = true;
      efd_.Raise();
    }
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    if (signalled_) {
      signalled_ = false;
      efd_.Drain();
    }
  }
  // For an auto-reset event the test and the reset happen under one lock, so of several threads
  // woken by the same poll one gets 1 and the rest get 0 and go on waiting. A manual-reset event
  // stays signalled for all of them.
  int TryAcquire() override {
    std::lock_guard<std::mutex> lock(m_);
    if (!signalled_) return 0;
    if (!manual_) {
      signalled_ = false;
      efd_.Drain();
    }
    return 1;
  }
  bool IsReady() override {
    std::lock_guard<std::mutex> lock(m_);
    return signalled_;
  }
  // Taking a manual-reset event changed nothing, so there is nothing to give back.
  void Undo() override {
    if (!manual_) Set();
  }
  // A negative fd removes the binding. Either way readiness collected from the previous descriptor
  // is dropped. The event doesn't own the descriptor and never closes it. A wait already sleeping
  // in poll picks up the new binding on its next pass.
  bool Bind(int fd, short events) {
    std::lock_guard<std::mutex> lock(m_);
    boundFd_ = fd;
    boundEvents_ = fd < 0 ? 0 : events;
    readiness_ = 0;
    return true;
  }
  bool BoundFd(int& fd, short& events) override {
    std::lock_guard<std::mutex> lock(m_);
    if (boundFd_ < 0) return false;
    fd = boundFd_;
    events = boundEvents_;
    return true;
  }
  // Called by Wait after poll. Bits are OR-ed together until TakeReadiness collects them: POLLIN
  // in one round and POLLOUT in the next leave both set. The inner scope must end before Set,
  // which locks the same non-recursive m_.
  void OnBoundFdReady(short revents) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      readiness_ = static_cast<short>(readiness_ | revents);
    }
    Set();
  }
  // Returns and clears the collected bits. The event's signalled state is left alone, so a
  // manual-reset event still needs its own reset.
  short TakeReadiness() {
    std::lock_guard<std::mutex> lock(m_);
    short r = readiness_;
    readiness_ = 0;
    return r;
  }

 private:
  std::mutex m_;
  bool manual_;
  bool signalled_ = false;
  EventFd efd_;
  int boundFd_ = -1;
  short boundEvents_ = 0;
  short readiness_ = 0;
};

// ---------------------------------------------------------------- unnamed mutex
// The eventfd is readable while nobody owns the mutex.
class Mutex : public KObject {
 public:
  // With an initial owner the counter stays at zero, since readable means free; otherwise it is
  // raised at once so that the first poll returns.
  explicit Mutex(bool initialOwner) {
    if (initialOwner) {
      owner_ = CurrentTid();
      count_ = 1;
    } else {
      efd_.Raise();
    }
  }
  bool Valid() const { return efd_.Valid(); }
  int PollFd() const override { return efd_.Fd(); }
  // A thread that dies makes no descriptor readable, so Wait has to wake up now and then and let
  // TryAcquire check the owner.
  bool NeedsSlice() const override { return true; }
  int TryAcquire() override {
    std::lock_guard<std::mutex> lock(m_);
    pid_t me = CurrentTid();
    // The owner takes the mutex again without waiting, and each take needs its own release: after
    // two takes the first Release leaves count_ at 1 and the mutex held.
    if (owner_ == me) {
      ++count_;
      return 1;
    }
    int result = 1;
    // Signal 0 delivers nothing and just tests whether the owner thread exists. ESRCH means it is
    // gone: the caller takes over and gets 2. The eventfd needs no drain in that case, because it
    // was drained when the dead owner took the mutex or was never raised.
    if (owner_ != 0) {
      // An owner thread that ended without releasing abandons the mutex.
      if (syscall(SYS_tgkill, getpid(), owner_, 0) == 0 || errno != ESRCH) return 0;
      result = 2;
    } else {
      efd_.Drain();
    }
    owner_ = me;
    count_ = 1;
    return result;
  }
  bool IsReady() override {
    std::lock_guard<std::mutex> lock(m_);
    return owner_ == 0 || owner_ == CurrentTid();
  }
  void Undo() override { Release(); }
  // False when the calling thread isn't the owner, which includes a free mutex (owner_ 0). The
  // counter is raised on the last release, so pollers aren't woken while the mutex is still held.
  bool Release() {
    std::lock_guard<std::mutex> lock(m_);
    if (owner_ != CurrentTid()) return false;
    if (--count_ == 0) {
      owner_ = 0;
      efd_.Raise();
    }
    return true;
  }

 private:
  std::mutex m_;
  pid_t owner_ = 0;
  unsigned count_ = 0;
  EventFd efd_;
};

// ---------------------------------------------------------------- the wait
namespace {

using Clock = std::chrono::steady_clock;

// Returns WAIT_OBJECT_0 or WAIT_ABANDONED_0 plus an index, WAIT_TIMEOUT or WAIT_FAILED. The
// objects are tried before the deadline is checked, so a zero timeout still takes an object that
// is already signalled.
DWORD Wait(const std::vector<std::shared_ptr<KObject>>& objs, bool waitAll, DWORD milliseconds) {
  std::optional<Clock::time_point> deadline;
  // A fixed point on the steady clock, so the passes of the loop share one time budget and changes
  // of the wall clock don't matter.
  if (milliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

  // A named object alone can block on its own condition variable or mutex, which beats re-checking
  // it in slices. Unnamed ones return -1 and go on to the poll loop.
  if (objs.size() == 1) {
    long r = objs[0]->BlockingWait(milliseconds);
    if (r >= 0) return static_cast<DWORD>(r);
  }

  std::vector<pollfd> fds;
  std::vector<KObject*> bound;  // owner of each bound descriptor, after the object fds
  for (;;) {
    if (!waitAll) {
      // The lowest index wins when several are signalled, and the later ones aren't touched. An
      // abandoned mutex at index 2 gives WAIT_ABANDONED_0 + 2.
      for (size_t i = 0; i < objs.size(); ++i) {
        int r = objs[i]->TryAcquire();
        if (r) return static_cast<DWORD>((r == 2 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
      }
    } else {
      // Looks before taking, so a wait-all doesn't hold some objects while it sleeps waiting for
      // others.
      bool allReady = std::all_of(objs.begin(), objs.end(), [](auto& o) { return o->IsReady(); });
      if (allReady) {
        size_t taken = 0;
        long abandoned = -1;
        // Another thread may take an object between the check and this loop. If the third one
        // fails, taken is 2 and objects 1 and 0 are given back in that order before the wait goes
        // on. When all are taken, the first abandoned index, if there is one, decides the result.
        for (; taken < objs.size(); ++taken) {
          int r = objs[taken]->TryAcquire();
          if (!r) break;
          if (r == 2 && abandoned < 0) abandoned = static_cast<long>(taken);
        }
        if (taken == objs.size())
          return abandoned >= 0 ? static_cast<DWORD>(WAIT_ABANDONED_0 + abandoned) : WAIT_OBJECT_0;
        while (taken-- > 0) objs[taken]->Undo();
      }
    }

    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      // poll takes an int, so a longer wait is cut to 0x7FFFFFFF ms and the loop continues with
      // what is left.
      timeout = static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
    }
    fds.clear();
    bound.clear();
    int slice = -1;
    for (auto& o : objs) {
      // A ready object's descriptor stays readable, so polling it while others are missing would
      // return at once and spin.
      if (waitAll && o->IsReady()) continue;
      // An object without a descriptor is re-checked after 10 ms because nothing can wake poll for
      // it. One that has a descriptor but still asks for slices gets 100 ms.
      if (o->NeedsSlice()) slice = o->PollFd() < 0 ? 10 : 100;
      if (o->PollFd() >= 0) fds.push_back({o->PollFd(), POLLIN, 0});
    }
    // Marks where the bound descriptors start. With 3 object descriptors, fds[4] belongs to
    // bound[1].
    size_t objectFds = fds.size();
    for (auto& o : objs) {
      int fd;
      short events;
      if (o->BoundFd(fd, events)) {
        fds.push_back({fd, events, 0});
        bound.push_back(o.get());
      }
    }
    // The shorter of slice and remaining time wins: slice 100 with 30 ms left polls for 30, and an
    // endless wait (-1) polls for 100. A slice that runs out just starts another pass.
    if (slice >= 0 && (timeout < 0 || slice < timeout)) timeout = slice;
    int n = poll(fds.data(), fds.size(), timeout);
    // An interrupted poll isn't an error: the loop tries the objects again and works out the time
    // left.
    if (n < 0 && errno != EINTR) {
      SetLastError(static_cast<DWORD>(errno));
      return WAIT_FAILED;
    }
    // Signals the owning events but returns nothing yet; the next pass takes them through
    // TryAcquire like an event set by SetEvent.
    for (size_t i = objectFds; n > 0 && i < fds.size(); ++i)
      if (fds[i].revents) bound[i - objectFds]->OnBoundFdReady(fds[i].revents);
  }
}

}  // namespace
}  // namespace Platform::detail

using namespace Platform::detail;

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<KObject> victim;  // destroyed outside the table lock
  {
    std::lock_guard<std::mutex> lock(gTableLock);
    auto it = Table().find(reinterpret_cast<uintptr_t>(h));
    if (it == Table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The table's reference moves out, so the destructor, which for a named object waits for a
    // lock file, doesn't block other handle calls. A wait in progress holds its own reference and
    // keeps the object alive past this call.
    victim = std::move(it->second);
    Table().erase(it);
  }
  return TRUE;
}

// A null or empty name makes an unnamed event. For a name that exists already, manualReset and
// initialState are ignored and the last error is ERROR_ALREADY_EXISTS; callers tell the cases
// apart by it, so success sets the last error too.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name && *name) {
    bool existed = false;
    int error = 0;
    auto o = CreateNamedEvent(name, manualReset, initialState, false, existed, error);
    if (!o) {
      SetLastError(static_cast<DWORD>(error));
      return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return AddHandle(std::move(o));
  }
  auto e = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
  if (!e->Valid()) {
    SetLastError(static_cast<DWORD>(errno));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return AddHandle(std::move(e));
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  int error = 0;
  auto o = CreateNamedEvent(name, false, false, true, existed, error);
  if (!o) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
  }
  return AddHandle(std::move(o));
}

// Tries the unnamed type first, then the named one. A mutex handle matches neither and fails like
// an unknown handle.
static BOOL ChangeEvent(HANDLE h, bool set) {
  auto o = LookupHandle(h);
  if (auto e = std::dynamic_pointer_cast<Event>(o)) {
    set ? e->Set() : e->Reset();
    return TRUE;
  }
  if (o && IsNamedEvent(o.get())) return SetNamedEvent(o.get(), set) ? TRUE : FALSE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL SetEvent(HANDLE h) { return ChangeEvent(h, true); }
BOOL ResetEvent(HANDLE h) { return ChangeEvent(h, false); }

// initialOwner counts just for a mutex made by this call. When the name existed, the caller gets a
// handle but not ownership and must wait for it.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  if (name && *name) {
    bool existed = false;
    int error = 0;
    auto o = CreateNamedMutex(name, initialOwner, false, existed, error);
    if (!o) {
      SetLastError(static_cast<DWORD>(error));
      return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return AddHandle(std::move(o));
  }
  auto m = std::make_shared<Mutex>(initialOwner != FALSE);
  if (!m->Valid()) {
    SetLastError(static_cast<DWORD>(errno));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return AddHandle(std::move(m));
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  int error = 0;
  auto o = CreateNamedMutex(name, false, true, existed, error);
  if (!o) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
  }
  return AddHandle(std::move(o));
}

// Must run on the thread that took the mutex. ERROR_NOT_OWNER means a valid mutex held by another
// thread or by none; ERROR_INVALID_HANDLE means the handle is no mutex.
BOOL ReleaseMutex(HANDLE h) {
  auto o = LookupHandle(h);
  if (auto m = std::dynamic_pointer_cast<Mutex>(o)) {
    if (m->Release()) return TRUE;
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (o && IsNamedMutex(o.get())) {
    int err = ReleaseNamedMutex(o.get());
    if (err == 0) return TRUE;
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) { return WaitForMultipleObjects(1, &h, FALSE, milliseconds); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KObject>> objs;
  objs.reserve(count);
  // All handles are resolved before the wait begins, so one bad handle fails the call without
  // taking any object. The references in objs keep the objects alive until Wait returns.
  for (DWORD i = 0; i < count; ++i) {
    auto o = LookupHandle(handles[i]);
    if (!o) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(o));
  }
  return Wait(objs, waitAll != FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Works for unnamed events; a named event isn't an Event and fails with ERROR_INVALID_HANDLE.
bool Platform::BindEventToFd(HANDLE event, int fd, short pollEvents) {
  auto e = Lookup<Event>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return e->Bind(fd, pollEvents);
}

// 0 stands for both no readiness and a handle that is no unnamed event; the last error isn't set.
short Platform::TakeEventFdReadiness(HANDLE event) {
  auto e = Lookup<Event>(event);
  return e ? e->TakeReadiness() : 0;
}

// ---------------------------------------------------------------- critical sections
void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex(); }
// The spin count is ignored.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
// Nobody may hold or be waiting for the section here. It can't be entered again until it is
// initialized anew.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete cs->impl;
  cs->impl = nullptr;
}
// The mutex is recursive: a thread may enter again and must leave as many times. cs must have been
// initialized.
void EnterCriticalSection(LPCRITICAL_SECTION cs) { cs->impl->lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return cs->impl->try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { cs->impl->unlock(); }
