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

class CSyncEngineHost;

class CSyncEngineLink : public CRefCountedT<FreeThreadedModel> {
 public:
  explicit CSyncEngineLink(CSyncEngineHost* host) : m_host(host) {}

  // No call reaches the host after this returns; waits for calls under way.
  void Detach();
  // Runs call(host) unless detached; false when it did not run. The link's
  // lock is not held during the call, which may wait for the UI thread.
  bool Call(const std::function<void(CSyncEngineHost&)>& call);

 private:
  std::mutex m_lock;
  std::condition_variable m_idle;
  CSyncEngineHost* m_host;
  int m_calls = 0;
};

typedef CRefCountPtr<CSyncEngineLink> CSyncEngineLinkPtr;

}  // namespace Sync
