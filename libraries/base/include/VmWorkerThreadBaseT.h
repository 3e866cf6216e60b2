// A worker thread that repeats a unit of work with a pause between cycles and
// can be paused, resumed and stopped from other threads. T is the derived
// class; it may declare its own virtual hooks:
//   bool OnThreadStart()  run first on the new thread (default true)
//   bool OnRun()          one cycle of work; false ends the thread
//   void OnThreadEnd()    run last on the thread (default nothing)
// Threads are never killed. Stop asks the thread to end and waits; on a
// time-out it logs (to the log its owner handed over with SetLog, if any),
// answers false and leaves the thread to run out. A T that
// is shared by counted pointers (CRefCountedT) is kept alive by the thread's
// own reference until its thread has ended.
#pragma once

#include <memory>
#include <type_traits>

#include "IVmLogFile.h"
#include "VmHelpers.h"
#include "winsys.h"

template <class T>
class VmWorkerThreadBaseT {
 public:
  explicit VmWorkerThreadBaseT(bool autoDelete = false) : m_autoDelete(autoDelete) {
    InitializeCriticalSection(&m_cs);
  }
  VmWorkerThreadBaseT(const VmWorkerThreadBaseT&) = delete;
  VmWorkerThreadBaseT& operator=(const VmWorkerThreadBaseT&) = delete;

  // Derived destructors call Stop themselves before releasing their own
  // members. A thread that still runs here uses this object: it is waited for
  // rather than left with a freed object.
  virtual ~VmWorkerThreadBaseT() {
    if (!Stop(15000)) {
      std::shared_ptr<Ctx> ctx;
      {
        VmCritSecLock lock(m_cs);
        ctx = m_ctx;
      }
      if (ctx && ctx->threadId != GetCurrentThreadId()) WaitForSingleObject(ctx->finished, INFINITE);
    }
    {
      VmCritSecLock lock(m_cs);
      m_ctx.reset();
      m_hRunEvent = m_hStopEvent = m_hFinishedEvent = m_hThread = nullptr;
    }
    DeleteCriticalSection(&m_cs);
  }

  // Starts the thread; it waits for Resume before its first cycle. False when
  // a thread already runs (the period is changed all the same) or the thread
  // cannot be started.
  virtual bool Start(int periodMs) {
    VmCritSecLock lock(m_cs);
    m_period = periodMs;
    if (IsRunning()) return false;
    auto ctx = std::make_shared<Ctx>();
    try {
      CreateEventHandle(ctx->run, true);
      CreateEventHandle(ctx->stop, true);
      CreateEventHandle(ctx->finished, true);
    } catch (...) {
      return false;
    }
    auto* param = new ThreadParam{static_cast<T*>(this), ctx, false};
    param->holdsRef = TakeThreadReference(param->self);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &VmWorkerThreadBaseT::ThreadProc, param, CREATE_SUSPENDED, &threadId);
    if (!thread) {
      if (param->holdsRef) DropThreadReference(param->self);
      delete param;
      return false;
    }
    ctx->thread = thread;
    ctx->threadId = threadId;
    m_ctx = ctx;
    m_hRunEvent = ctx->run;
    m_hStopEvent = ctx->stop;
    m_hFinishedEvent = ctx->finished;
    m_hThread = thread;
    ResumeThread(thread);
    return true;
  }

  virtual void Resume() {
    VmCritSecLock lock(m_cs);
    if (IsRunning()) {
      ResetEvent(m_ctx->finished);
      ResetEvent(m_ctx->stop);
      SetEvent(m_ctx->run);
    }
  }

  // The current cycle completes; the thread then waits for Resume.
  virtual void Pause() {
    VmCritSecLock lock(m_cs);
    if (IsRunning()) {
      ResetEvent(m_ctx->finished);
      ResetEvent(m_ctx->stop);
      ResetEvent(m_ctx->run);
    }
  }

  // Asks the thread to end and waits up to the time-out for it. True when no
  // thread runs any more. On a time-out the thread is left to run out (it is
  // never killed): the time-out is logged, the result is false and the
  // object still counts the thread as running until it ends.
  virtual bool Stop(int timeoutMs) {
    std::shared_ptr<Ctx> ctx;
    {
      VmCritSecLock lock(m_cs);
      if (!m_ctx) return true;
      ctx = m_ctx;
      SetEvent(ctx->stop);
      SetEvent(ctx->run);
    }
    // The lock is not held while waiting, so the hooks may still use the
    // object's operations meanwhile.
    DWORD wait = WaitForSingleObject(ctx->finished, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    VmCritSecLock lock(m_cs);
    if (wait != WAIT_OBJECT_0) {
      if (m_log)
        m_log->LogError(
            FormatStr("VmWorkerThreadBaseT::Stop - the thread did not end within %d ms; it is left to run out",
                      timeoutMs));
      return false;
    }
    if (m_ctx == ctx) {
      m_ctx.reset();
      m_hRunEvent = m_hStopEvent = m_hFinishedEvent = m_hThread = nullptr;
    }
    return true;
  }

  // True while a thread was started and has not finished.
  virtual bool IsRunning() {
    VmCritSecLock lock(m_cs);
    return m_ctx && WaitForSingleObject(m_ctx->finished, 0) != WAIT_OBJECT_0;
  }

  // Where a stop that times out is reported; null (the default) reports
  // nowhere. The log must outlive this object.
  void SetLog(Error::IVmLogFile* log) {
    VmCritSecLock lock(m_cs);
    m_log = log;
  }

  void SetAutoDelete(bool autoDelete) {
    VmCritSecLock lock(m_cs);
    m_autoDelete = autoDelete;
  }
  bool GetAutoDelete() {
    VmCritSecLock lock(m_cs);
    return m_autoDelete;
  }
  int GetPeriod() {
    VmCritSecLock lock(m_cs);
    return m_period;
  }

  // Default hooks; T declares its own.
  bool OnThreadStart() { return true; }
  void OnThreadEnd() {}

 protected:
  CRITICAL_SECTION m_cs;
  // The events and handle of the current thread (null before Start and after
  // a completed Stop), for derived classes that wait on them in their work.
  HANDLE m_hRunEvent = nullptr;
  HANDLE m_hStopEvent = nullptr;
  HANDLE m_hFinishedEvent = nullptr;
  HANDLE m_hThread = nullptr;
  int m_period = 0;
  bool m_autoDelete;

 private:
  // One thread's events and handle. The thread keeps its own share, so a
  // thread left to run out never touches closed handles.
  struct Ctx {
    HANDLE run = nullptr;
    HANDLE stop = nullptr;
    HANDLE finished = nullptr;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    ~Ctx() {
      CloseHandleAndClear(run);
      CloseHandleAndClear(stop);
      CloseHandleAndClear(finished);
      CloseHandleAndClear(thread);
    }
  };
  struct ThreadParam {
    T* self;
    std::shared_ptr<Ctx> ctx;
    bool holdsRef;
  };

  // The thread holds a reference of its own when the object is shared by
  // counted pointers (an object nobody counts is never released by us).
  static bool TakeThreadReference(T* self) {
    if constexpr (requires(T * t) {
                    t->GetRefCount();
                    t->AddRef();
                    t->Release();
                  }) {
      if (self->GetRefCount() > 0) {
        self->AddRef();
        return true;
      }
    } else {
      (void)self;
    }
    return false;
  }
  static void DropThreadReference(T* self) {
    if constexpr (requires(T * t) { t->Release(); }) self->Release();
  }

  static DWORD ThreadProc(LPVOID p) {
    std::unique_ptr<ThreadParam> param(static_cast<ThreadParam*>(p));
    T* self = param->self;
    std::shared_ptr<Ctx> ctx = param->ctx;
    if (self->OnThreadStart()) {
      bool first = true;
      for (;;) {
        if (WaitForSingleObject(ctx->run, INFINITE) != WAIT_OBJECT_0) break;
        DWORD pause = first ? 0 : static_cast<DWORD>(self->GetPeriod() < 0 ? 0 : self->GetPeriod());
        if (WaitForSingleObject(ctx->stop, pause) == WAIT_OBJECT_0) break;
        first = false;
        if (!self->OnRun()) break;
      }
    }
    self->OnThreadEnd();
    bool autoDelete;
    {
      VmCritSecLock lock(self->m_cs);
      autoDelete = self->m_autoDelete;
    }
    bool holdsRef = param->holdsRef;
    // After this the owner may free a plain object at once: nothing of it is
    // touched below except through the thread's own reference.
    SetEvent(ctx->finished);
    if (autoDelete)
      delete self;
    else if (holdsRef)
      DropThreadReference(self);
    return 0;
  }

  std::shared_ptr<Ctx> m_ctx;
  Error::IVmLogFile* m_log = nullptr;
};
