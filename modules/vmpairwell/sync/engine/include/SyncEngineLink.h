// What the engine's objects hold to reach the engine host: the context's two
// bridges, the synchroniser and trigger threads and the configuration
// manager report through it. Threads that are left to run out after a stop
// time-out may still report after the host is gone, so they hold the link,
// never the host: once the host detaches it, reports go nowhere.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"

namespace Sync {

// A target that calls from other threads use and that may be changed or
// taken away: a call runs with a copy taken under the lock and is made
// without it (it may wait for the UI thread); a change that must not leave
// a call with the old target waits until no call is under way.
template <class Target>
class CGuardedTarget {
 public:
  explicit CGuardedTarget(Target target) : m_target(std::move(target)) {}

  template <class Call>
  void Use(Call&& call) {
    Target target;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      target = m_target;
      ++m_calls;
    }
    struct Done {
      CGuardedTarget* self;
      ~Done() {
        std::lock_guard<std::mutex> lock(self->m_lock);
        if (--self->m_calls == 0) self->m_idle.notify_all();
      }
    } done{this};
    call(target);
  }
  // Changes the target; calls under way keep the copy they took.
  template <class Change>
  void Modify(Change&& change) {
    std::lock_guard<std::mutex> lock(m_lock);
    change(m_target);
  }
  // Changes the target and waits until no call is under way.
  template <class Change>
  void ModifyAndWait(Change&& change) {
    std::unique_lock<std::mutex> lock(m_lock);
    change(m_target);
    m_idle.wait(lock, [this] { return m_calls == 0; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_idle;
  Target m_target;
  int m_calls = 0;
};

class CSyncEngineHost;

class CSyncEngineLink : public CRefCountedT<FreeThreadedModel> {
 public:
  explicit CSyncEngineLink(CSyncEngineHost* host) : m_host(host) {}

  // No call reaches the host after this returns; waits for calls under way.
  void Detach() {
    m_host.ModifyAndWait([](CSyncEngineHost*& host) { host = nullptr; });
  }
  // Runs call(host) unless detached; false when it did not run.
  bool Call(const std::function<void(CSyncEngineHost&)>& call) {
    bool ran = false;
    m_host.Use([&](CSyncEngineHost* host) {
      if (!host) return;
      call(*host);
      ran = true;
    });
    return ran;
  }

 private:
  CGuardedTarget<CSyncEngineHost*> m_host;
};

typedef CRefCountPtr<CSyncEngineLink> CSyncEngineLinkPtr;

}  // namespace Sync
