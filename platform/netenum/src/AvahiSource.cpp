// The DNS-SD source over the Avahi daemon, and the program's own presence.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <set>

#include "NetworkSource.h"
#include "winnetwk.h"

namespace Platform {

namespace {
const char kWorkstationType[] = "_workstation._tcp";
// Browsed by CAvahiBrowse and published by CNetworkPresence, so two programs must agree on this
// text to see each other.
const char kProgramType[] = "_pairwell._tcp";
}  // namespace

// Only workstation names lose a suffix, cut at the last " [" and only when the text ends in "]":
// "office-pc [00:11:22:33:44:55]" gives "office-pc", while "LAPTOP [x]" of the program's own type
// stays whole. Trailing spaces go last, for either type, so spaces left in front of a cut bracket
// go too. The result can be empty.
std::string ComputerNameFromServiceName(const std::string& serviceType, const std::string& instanceName) {
  std::string name = instanceName;
  if (serviceType == kWorkstationType) {
    // "host [aa:bb:cc:dd:ee:ff]"
    size_t bracket = name.rfind(" [");
    if (bracket != std::string::npos && !name.empty() && name.back() == ']') name.erase(bracket);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

namespace {

// One browse, driven by its caller: the Avahi callbacks run inside avahi_simple_poll_iterate on
// the thread that calls Next, or inside the creating calls in Start. The queue and the flags
// therefore need no lock, as long as one thread at a time uses the object.
class CAvahiBrowse : public INetworkBrowse {
 public:
  explicit CAvahiBrowse(int timeoutMs) : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  ~CAvahiBrowse() override {
    // Browsers go before the client, which would free any still attached to it, and the poll goes
    // last because the client works through it. Each pointer may be missing when Start stopped
    // half-way.
    for (AvahiServiceBrowser* b : m_browsers) avahi_service_browser_free(b);
    if (m_client) avahi_client_free(m_client);
    if (m_poll) avahi_simple_poll_free(m_poll);
  }

  DWORD Start() {
    m_poll = avahi_simple_poll_new();
    if (!m_poll) return ERROR_NOT_ENOUGH_MEMORY;
    int error = 0;
    // Without the no-fail flag this returns null when no daemon is running. The callback can run
    // before m_client is set, so it touches only m_failed.
    m_client = avahi_client_new(avahi_simple_poll_get(m_poll), AvahiClientFlags(0), &ClientCallback, this, &error);
    if (!m_client) return ERROR_NO_NETWORK;
    for (const char* type : {kWorkstationType, kProgramType}) {
      AvahiServiceBrowser* b = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type, nullptr,
                                                         AvahiLookupFlags(0), &BrowseCallback, this);
      if (!b) return ERROR_NO_NETWORK;
      m_browsers.push_back(b);
    }
    return NO_ERROR;
  }

  // Queued names go out before failure, end or deadline is looked at, so whatever was found before
  // one of these is still delivered.
  DWORD Next(std::string& name) override {
    while (m_queue.empty()) {
      if (m_failed) return ERROR_NO_NETWORK;
      // Each browser reports when it has listed what is known for now. With two types the browse
      // ends at the second report, often long before the deadline.
      if (m_allForNow >= m_browsers.size()) return ERROR_NO_MORE_ITEMS;
      // The deadline is fixed at construction and shared by all calls, so a slow first name leaves
      // less time for the rest. A remainder under one millisecond counts as zero and ends the
      // browse.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ERROR_NO_MORE_ITEMS;
      if (avahi_simple_poll_iterate(m_poll, static_cast<int>(left.count())) != 0) return ERROR_NO_MORE_ITEMS;
    }
    name = m_queue.front();
    m_queue.erase(m_queue.begin());
    return NO_ERROR;
  }

 private:
  static void ClientCallback(AvahiClient*, AvahiClientState state, void* self) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<CAvahiBrowse*>(self)->m_failed = true;
  }
  static void BrowseCallback(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                             const char* name, const char* type, const char*, AvahiLookupResultFlags, void* p) {
    auto* self = static_cast<CAvahiBrowse*>(p);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        if (!name || !type) break;
        std::string computer = ComputerNameFromServiceName(type, name);
        // The same computer can show up once per interface, protocol and service type; only its
        // first sighting is queued. The comparison is exact, so "PC" and "pc" count as two.
        if (!computer.empty() && self->m_seen.insert(computer).second) self->m_queue.push_back(computer);
        break;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
        ++self->m_allForNow;
        break;
      case AVAHI_BROWSER_FAILURE:
        self->m_failed = true;
        break;
      default:
        break;
    }
  }

  std::chrono::steady_clock::time_point m_deadline;
  AvahiSimplePoll* m_poll = nullptr;
  AvahiClient* m_client = nullptr;
  std::vector<AvahiServiceBrowser*> m_browsers;
  std::vector<std::string> m_queue;
  std::set<std::string> m_seen;
  size_t m_allForNow = 0;
  bool m_failed = false;
};

class CAvahiNetworkSource : public INetworkSource {
 public:
  explicit CAvahiNetworkSource(int timeoutMs) : m_timeoutMs(timeoutMs) {}
  DWORD Open(std::unique_ptr<INetworkBrowse>& browse) override {
    // The time-out starts here, so connecting to the daemon uses up part of it. If Start fails, b
    // is destroyed with whatever it had created and the caller's pointer stays as it was.
    auto b = std::make_unique<CAvahiBrowse>(m_timeoutMs);
    DWORD rc = b->Start();
    if (rc != NO_ERROR) return rc;
    browse = std::move(b);
    return NO_ERROR;
  }

 private:
  int m_timeoutMs;
};

}  // namespace

std::shared_ptr<INetworkSource> CreateAvahiNetworkSource(int browseTimeoutMs) {
  return std::make_shared<CAvahiNetworkSource>(browseTimeoutMs);
}

// ---------------------------------------------------------------- presence

struct CNetworkPresence::Impl {
  std::string name;
  unsigned short port = 0;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  // Written by callbacks on the poll's thread and read by IsPublishing, so access goes through the
  // poll's lock.
  bool publishing = false;

  // Runs on the poll's thread (or under its lock at start).
  void Publish(AvahiClient* c) {
    // The client comes in as a parameter because this can run from within avahi_client_new, before
    // the client field is set. The group is made once and kept; the empty check stops a repeated
    // running state from adding the service twice.
    if (!group) group = avahi_entry_group_new(c, &GroupCallback, this);
    if (!group || !avahi_entry_group_is_empty(group)) return;
    if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                                      kProgramType, nullptr, nullptr, port, nullptr) < 0)
      return;
    publishing = avahi_entry_group_commit(group) >= 0;
  }
  static void GroupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) self->publishing = false;
  }
  static void ClientCallback(AvahiClient* c, AvahiClientState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (state == AVAHI_CLIENT_S_RUNNING) self->Publish(c);
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // The daemon's host name is in dispute or being registered again. Emptying the group lets
      // the next running state add the service afresh through Publish.
      if (self->group) avahi_entry_group_reset(self->group);
      self->publishing = false;
    }
  }
};

// Failure is not reported to the caller: an empty name, or one of 64 bytes, leaves poll null, and
// IsPublishing then answers false.
CNetworkPresence::CNetworkPresence(const std::string& computerName, unsigned short port) : m_impl(new Impl) {
  m_impl->name = computerName;
  m_impl->port = port;
  // DNS-SD labels hold at most 63 bytes.
  if (m_impl->name.empty() || m_impl->name.size() > 63) return;
  m_impl->poll = avahi_threaded_poll_new();
  if (!m_impl->poll) return;
  int error = 0;
  avahi_threaded_poll_lock(m_impl->poll);
  m_impl->client = avahi_client_new(avahi_threaded_poll_get(m_impl->poll), AvahiClientFlags(0), &Impl::ClientCallback,
                                    m_impl.get(), &error);
  avahi_threaded_poll_unlock(m_impl->poll);
  if (!m_impl->client) return;
  avahi_threaded_poll_start(m_impl->poll);
}

CNetworkPresence::~CNetworkPresence() {
  if (!m_impl->poll) return;
  // Stopping waits for the poll's thread to end, so no callback can use the client or m_impl while
  // they are being freed. It must be called without holding the poll's lock.
  avahi_threaded_poll_stop(m_impl->poll);
  if (m_impl->client) avahi_client_free(m_impl->client);  // frees the group too
  avahi_threaded_poll_free(m_impl->poll);
}

bool CNetworkPresence::IsPublishing() const {
  if (!m_impl->poll) return false;
  avahi_threaded_poll_lock(m_impl->poll);
  bool on = m_impl->publishing;
  avahi_threaded_poll_unlock(m_impl->poll);
  return on;
}

}  // namespace Platform
