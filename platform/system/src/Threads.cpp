// Threads: a handle that becomes signalled when the thread ends. Threads are
// never killed; a handle closed early simply lets the thread run out.
#include "Internal.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace Platform::detail {

// m_ guards the suspended, done, exit code and tid fields. The one condition variable serves two
// waits, for the tid to be known and for the suspension to end, so each change uses notify_all.
// The eventfd is written once, at the end of Run, and nothing in this class reads it, so it stays
// readable from then on.
class Thread : public KObject {
 public:
  Thread(LPTHREAD_START_ROUTINE start, LPVOID param, bool suspended)
      : start_(start), param_(param), suspended_(suspended), efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Thread() override {
    if (efd_ >= 0) close(efd_);
  }
  bool Valid() const { return efd_ >= 0; }
  int PollFd() const override { return efd_; }
  // Nothing is consumed: a finished thread satisfies later waits as well as the first.
  int TryAcquire() override { return IsReady() ? 1 : 0; }
  bool IsReady() override {
    std::lock_guard<std::mutex> lock(m_);
    return done_;
  }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(m_);
    return done_ ? exitCode_ : STILL_ACTIVE;
  }
  DWORD Resume() {
    std::lock_guard<std::mutex> lock(m_);
    DWORD previous = suspended_ ? 1 : 0;
    suspended_ = false;
    cv_.notify_all();
    return previous;
  }
  // Blocks until Run has stored the id. Run does that before it honours a suspension, so this
  // returns for a suspended thread too.
  pid_t Tid() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return tid_ != 0; });
    return tid_;
  }
  void Run() {
    {
      std::unique_lock<std::mutex> lock(m_);
      tid_ = CurrentTid();
      cv_.notify_all();
      cv_.wait(lock, [&] { return !suspended_; });
    }
    // Called without the lock, so ExitCode and IsReady can answer while the thread's own code
    // runs.
    DWORD code = start_(param_);
    std::lock_guard<std::mutex> lock(m_);
    exitCode_ = code;
    done_ = true;
    // Written after done_ is set and with the lock still held: a waiter woken by the descriptor
    // that then calls IsReady blocks until the lock is free and sees done_ as true.
    uint64_t one = 1;
    while (write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  LPTHREAD_START_ROUTINE start_;
  LPVOID param_;
  bool suspended_;
  bool done_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  pid_t tid_ = 0;
  int efd_;
};

namespace {
void* ThreadEntry(void* arg) {
  // The thread holds its own reference, so closing the handle early is safe.
  auto* self = static_cast<std::shared_ptr<Thread>*>(arg);
  std::shared_ptr<Thread> thread = std::move(*self);
  delete self;
  thread->Run();
  return nullptr;
}
}  // namespace

}  // namespace Platform::detail

using namespace Platform::detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<Thread>(start, param, (flags & CREATE_SUSPENDED) != 0);
  if (!thread->Valid()) {
    SetLastError(static_cast<DWORD>(errno));
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A size below the system minimum would be refused by pthread_attr_setstacksize, so it is
  // ignored and the default applies.
  if (stackSize >= static_cast<SIZE_T>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stackSize);
  // A heap copy carries the reference across pthread_create. ThreadEntry moves from it and deletes
  // it; if no thread starts, it is deleted here instead.
  auto* arg = new std::shared_ptr<Thread>(thread);
  pthread_t id;
  int rc = pthread_create(&id, &attr, ThreadEntry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (threadId) *threadId = static_cast<DWORD>(thread->Tid());
  return AddHandle(thread);
}

DWORD ResumeThread(HANDLE h) {
  auto t = Lookup<Thread>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  // Gives 1 when this call released a suspended thread and 0 when it was already running.
  return t->Resume();
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
  auto t = Lookup<Thread>(h);
  if (!t || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = t->ExitCode();
  return TRUE;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
  pid_t tid = 0;
  // The pseudo-handle is a constant standing for whichever thread asks, so it is compared before
  // the handle lookup.
  if (h == GetCurrentThread()) {
    tid = CurrentTid();
  } else if (auto t = Lookup<Thread>(h)) {
    tid = t->Tid();
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Lowering is what callers ask for; a nice value cannot be raised back
  // without privileges, so that part is best effort.
  if (priority < 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -priority * 5);
  return TRUE;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(CurrentTid()); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
