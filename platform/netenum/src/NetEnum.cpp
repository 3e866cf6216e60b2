// The enumeration functions over the installed source, and the fake source.
#include "winnetwk.h"

#include <cstring>
#include <deque>
#include <map>

#include "NetworkSource.h"

namespace Platform {
namespace {

// Longest computer name taken from a source; longer ones are dropped.
constexpr size_t kMaxNameLength = 255;
// Most names one browse hands out; the rest are dropped.
constexpr size_t kMaxNamesPerBrowse = 4096;

// Guards g_source only. Callers get their own shared_ptr, so a source replaced meanwhile lives
// until they are done with it.
std::mutex g_sourceMutex;
std::shared_ptr<INetworkSource> g_source;

// State behind one handle. It is held by shared_ptr so that a close on another thread cannot
// destroy it under a running WNetEnumResourceA.
struct Enumeration {
  std::unique_ptr<INetworkBrowse> browse;
  std::deque<std::string> pending;  // taken from the browse, not yet handed out
  // Raised when a name is accepted into pending, before it reaches any caller's buffer.
  size_t delivered = 0;
  bool finished = false;
  // Kept so that the error can follow the names read before it, and be returned again by later
  // calls.
  DWORD failure = NO_ERROR;
};

std::mutex g_enumMutex;
std::map<uintptr_t, std::shared_ptr<Enumeration>> g_enums;
// Handles are keys counting up from here, not pointers. An old or made-up handle is simply not
// found, and is not dereferenced.
uintptr_t g_nextHandle = 0x4E450001;

std::shared_ptr<Enumeration> FindEnum(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_enumMutex);
  auto it = g_enums.find(reinterpret_cast<uintptr_t>(h));
  return it == g_enums.end() ? nullptr : it->second;
}

}  // namespace

// Returns the previous source, possibly null, so that the caller can put it back. Installing null
// makes the next GetNetworkSource create the Avahi source. Enumerations already open keep their
// browse.
std::shared_ptr<INetworkSource> SetNetworkSource(std::shared_ptr<INetworkSource> source) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  std::shared_ptr<INetworkSource> old = g_source;
  g_source = std::move(source);
  return old;
}

std::shared_ptr<INetworkSource> GetNetworkSource() {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  if (!g_source) g_source = CreateAvahiNetworkSource();
  return g_source;
}

// ---------------------------------------------------------------- fake source

class CFakeBrowse : public INetworkBrowse {
 public:
  // Keeps a reference to the source for its lock and gate, so the source must outlive the browse.
  // The names are a copy taken at Open; a later AddName shows up only in the next browse.
  CFakeBrowse(CFakeNetworkSource& source, std::vector<std::string> names) : m_source(source), m_names(std::move(names)) {}
  DWORD Next(std::string& name) override {
    std::unique_lock<std::mutex> lock(m_source.m_mutex);
    // Tested before the end of the list: with four names and a failure after 2, indexes 0 and 1
    // are delivered and the third call fails. Neither the failure nor the end waits at the gate.
    if (m_source.m_failCode != NO_ERROR && m_index >= m_source.m_failAfter) return m_source.m_failCode;
    if (m_index >= m_names.size()) return ERROR_NO_MORE_ITEMS;
    // Waiting gives up the mutex, which is what lets Release or SetGated get in. Each name passed
    // while gated uses up one release; unused releases stay for later names.
    m_source.m_changed.wait(lock, [&] { return !m_source.m_gated || m_source.m_released > 0; });
    if (m_source.m_gated) --m_source.m_released;
    name = m_names[m_index++];
    return NO_ERROR;
  }

 private:
  CFakeNetworkSource& m_source;
  std::vector<std::string> m_names;
  size_t m_index = 0;
};

void CFakeNetworkSource::SetNames(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names = names;
}
void CFakeNetworkSource::AddName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names.push_back(name);
}
void CFakeNetworkSource::SetOpenError(DWORD code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_openError = code;
}
void CFakeNetworkSource::SetFailAfter(size_t names, DWORD code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failAfter = names;
  m_failCode = code;
}
void CFakeNetworkSource::SetGated(bool gated) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gated = gated;
  }
  // All waiters are woken, since several browses may share this gate and each checks the condition
  // for itself.
  m_changed.notify_all();
}
void CFakeNetworkSource::Release(size_t names) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released += names;
  }
  m_changed.notify_all();
}
int CFakeNetworkSource::OpenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_opens;
}
DWORD CFakeNetworkSource::Open(std::unique_ptr<INetworkBrowse>& browse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counted before the error check, so refused opens are included in OpenCount.
  ++m_opens;
  if (m_openError != NO_ERROR) return m_openError;
  browse = std::make_unique<CFakeBrowse>(*this, m_names);
  return NO_ERROR;
}

}  // namespace Platform

// ---------------------------------------------------------------- the enumeration functions

using namespace Platform;

DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEA container, LPHANDLE enumHandle) {
  (void)usage;
  // The handle is cleared right after this check, so every later refusal leaves the caller with
  // null and not a stale value.
  if (!enumHandle) return ERROR_INVALID_PARAMETER;
  *enumHandle = nullptr;
  if (scope != RESOURCE_CONTEXT || container) return ERROR_NOT_SUPPORTED;
  // The type is only checked, not stored; the entries are reported as RESOURCETYPE_ANY whichever
  // was asked for.
  if (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK && type != RESOURCETYPE_PRINT)
    return ERROR_INVALID_PARAMETER;
  auto e = std::make_shared<Enumeration>();
  std::shared_ptr<INetworkSource> source = GetNetworkSource();
  DWORD rc = source ? source->Open(e->browse) : ERROR_NO_NETWORK;
  if (rc != NO_ERROR) return rc;
  if (!e->browse) return ERROR_NO_NETWORK;
  // Locked only after Open has returned, so a slow source does not hold up work on other handles.
  std::lock_guard<std::mutex> lock(g_enumMutex);
  uintptr_t h = g_nextHandle++;
  g_enums[h] = e;
  *enumHandle = reinterpret_cast<HANDLE>(h);
  return NO_ERROR;
}

// On input count is the most entries wanted, on output the number written. A null buffer is
// accepted with size 0: the first entry then does not fit, and the call returns the size needed
// without touching the buffer.
DWORD WNetEnumResourceA(HANDLE enumHandle, LPDWORD count, LPVOID buffer, LPDWORD bufferSize) {
  std::shared_ptr<Enumeration> e = FindEnum(enumHandle);
  if (!e) return ERROR_INVALID_HANDLE;
  if (!count || !bufferSize || (!buffer && *bufferSize)) return ERROR_INVALID_PARAMETER;
  DWORD wanted = *count;
  *count = 0;
  if (wanted == 0) return ERROR_INVALID_PARAMETER;

  // Entries go in front, their texts (remote name "\\NAME" and provider) at
  // the back, as the original packs them.
  static const char kProvider[] = "DNS-SD";
  auto* bytes = static_cast<BYTE*>(buffer);
  DWORD front = 0;
  DWORD back = *bufferSize;
  DWORD written = 0;
  // Stops at the wanted count, a full buffer, or the end of the browse. A name is fetched only
  // when pending is empty, so an entry that did not fit is the first one tried by the next call.
  // Next may block, so a call can wait to fill its batch even with entries already written.
  while (written < wanted) {
    if (e->pending.empty()) {
      if (e->finished) break;
      std::string name;
      DWORD rc = e->browse->Next(name);
      if (rc == ERROR_NO_MORE_ITEMS) {
        e->finished = true;
        break;
      }
      if (rc != NO_ERROR) {
        e->finished = true;
        e->failure = rc;
        break;
      }
      // Dropped names do not end the batch; the loop just fetches another. Past the limit this
      // goes on until the browse itself ends.
      if (name.empty() || name.size() > kMaxNameLength || e->delivered >= kMaxNamesPerBrowse) continue;
      ++e->delivered;
      e->pending.push_back(name);
    }
    const std::string& name = e->pending.front();
    DWORD remoteLen = static_cast<DWORD>(name.size() + 3);  // "\\" + name + NUL
    DWORD need = sizeof(NETRESOURCEA) + remoteLen + sizeof(kProvider);
    // Keep the records aligned: texts start below the back mark.
    if (front + need > back) {
      if (written == 0) {
        *bufferSize = need + alignof(NETRESOURCEA);
        return ERROR_MORE_DATA;
      }
      break;
    }
    back -= sizeof(kProvider);
    char* provider = reinterpret_cast<char*>(bytes + back);
    std::memcpy(provider, kProvider, sizeof(kProvider));
    back -= remoteLen;
    char* remote = reinterpret_cast<char*>(bytes + back);
    remote[0] = remote[1] = '\\';
    std::memcpy(remote + 2, name.c_str(), name.size() + 1);
    NETRESOURCEA r{};
    r.dwScope = RESOURCE_CONTEXT;
    r.dwType = RESOURCETYPE_ANY;
    r.dwDisplayType = RESOURCEDISPLAYTYPE_SERVER;
    r.dwUsage = RESOURCEUSAGE_CONTAINER;
    // Both pointers lead into the caller's buffer, so entries are usable only while that buffer
    // stays in place.
    r.lpRemoteName = remote;
    r.lpProvider = provider;
    std::memcpy(bytes + front, &r, sizeof(r));
    front += sizeof(NETRESOURCEA);
    ++written;
    // Must come last, since name refers to this element.
    e->pending.pop_front();
  }
  *count = written;
  if (written) return NO_ERROR;
  // Reached only with nothing written. A failure after two names thus yields NO_ERROR with two
  // entries, then the error on the next call.
  return e->failure != NO_ERROR ? e->failure : ERROR_NO_MORE_ITEMS;
}

DWORD WNetCloseEnum(HANDLE enumHandle) {
  // Declared outside the locked block so that the browse, if this is its last owner, is destroyed
  // after the mutex is released.
  std::shared_ptr<Enumeration> e;
  {
    std::lock_guard<std::mutex> lock(g_enumMutex);
    auto it = g_enums.find(reinterpret_cast<uintptr_t>(enumHandle));
    if (it == g_enums.end()) return ERROR_INVALID_HANDLE;
    e = it->second;
    g_enums.erase(it);
  }
  return NO_ERROR;
}
