// Fault injection: a method answers an injected result (set by a test or
// through PWMAPI_FAULTS) in place of doing its work.
#include "Internal.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace pwmapi {

namespace {
// Keeps a table of injected results by method name, filled by the test functions or from the
// environment, and consulted by Fault. An entry first lets skip calls through, then answers hr for
// remaining calls and is erased. The mutex guards the table, while an atomic flag spares calls the
// lock when no fault is set.
struct FaultEntry {
  HRESULT hr;
  ULONG remaining;  // 0 = until cleared
  ULONG skip = 0;   // calls that still succeed before the fault starts
};
std::mutex g_faultMu;
std::map<std::string, FaultEntry> g_faults;
std::atomic<bool> g_anyFault{false};
}  // namespace

HRESULT Fault(const char* method) {
  if (!g_anyFault.load(std::memory_order_relaxed)) return S_OK;
  std::lock_guard<std::mutex> g(g_faultMu);
  auto it = g_faults.find(method);
  if (it == g_faults.end()) return S_OK;
  if (it->second.skip > 0) {
    --it->second.skip;
    return S_OK;
  }
  HRESULT hr = it->second.hr;
  // A count of 2 answers twice and is then erased; a count of 0 never enters the decrement and
  // stays until cleared or replaced.
  if (it->second.remaining > 0 && --it->second.remaining == 0) g_faults.erase(it);
  g_anyFault = !g_faults.empty();
  return hr;
}

void LoadFaultsFromEnvironment() {
  const char* env = std::getenv("PWMAPI_FAULTS");
  if (!env) return;
  std::string s(env);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq), rest = item.substr(eq + 1);
    // An item reads name=result or name=result:count, as in "Method=0x80004005:2". Without a count
    // the fault stays. Items lacking '=' are skipped.
    ULONG count = 0;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      count = (ULONG)std::strtoul(rest.c_str() + colon + 1, nullptr, 10);
      rest = rest.substr(0, colon);
    }
    MAPITestSetFault(name.c_str(), (HRESULT)std::strtoul(rest.c_str(), nullptr, 0), count);
  }
}

}  // namespace pwmapi

extern "C" void MAPITestSetFault(const char* method, HRESULT hr, ULONG count) {
  MAPITestSetFaultAfter(method, hr, 0, count);
}

extern "C" void MAPITestSetFaultAfter(const char* method, HRESULT hr, ULONG skip, ULONG count) {
  if (!method) return;
  std::lock_guard<std::mutex> g(pwmapi::g_faultMu);
  // Replaces an earlier entry for the same method, including its counters.
  pwmapi::g_faults[method] = {hr, count, skip};
  pwmapi::g_anyFault = true;
}

extern "C" void MAPITestClearFaults(void) {
  std::lock_guard<std::mutex> g(pwmapi::g_faultMu);
  pwmapi::g_faults.clear();
  pwmapi::g_anyFault = false;
}

// Tells how many calls will still pass before the fault starts; 0 means either that it is due now
// or that none is set.
extern "C" ULONG MAPITestFaultPending(const char* method) {
  if (!method) return 0;
  std::lock_guard<std::mutex> g(pwmapi::g_faultMu);
  auto it = pwmapi::g_faults.find(method);
  return it == pwmapi::g_faults.end() ? 0 : it->second.skip;
}
