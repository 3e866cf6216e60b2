// Where the network enumeration takes its computer names from.
//
// The default source browses DNS-SD over the Avahi daemon for two service
// types and takes the service instance names as computer names:
//   _workstation._tcp  what Avahi publishes for a host when workstation
//                      publishing is on; its name "host [mac]" loses the
//                      bracketed address;
//   _pairwell._tcp     what the program publishes for itself
//                      (CNetworkPresence), named after the computer name
//                      (COMPUTERNAME overrides the host name).
// A browse ends when both browsers report that the cache is exhausted ("all
// for now") or after a few seconds, whichever comes first.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wintypes.h"

namespace Platform {

// One running browse. Next gives NO_ERROR and a name, ERROR_NO_MORE_ITEMS at
// the end, or another error code.
class INetworkBrowse {
 public:
  virtual ~INetworkBrowse() = default;
  virtual DWORD Next(std::string& name) = 0;
};

class INetworkSource {
 public:
  virtual ~INetworkSource() = default;
  // NO_ERROR and a browse, or an error code (ERROR_NO_NETWORK when nothing
  // can be reached).
  virtual DWORD Open(std::unique_ptr<INetworkBrowse>& browse) = 0;
};

// Installs the source the enumeration uses and returns the previous one;
// null restores the default (Avahi) source.
std::shared_ptr<INetworkSource> SetNetworkSource(std::shared_ptr<INetworkSource> source);
std::shared_ptr<INetworkSource> GetNetworkSource();

// The DNS-SD source over the Avahi daemon.
std::shared_ptr<INetworkSource> CreateAvahiNetworkSource(int browseTimeoutMs = 4000);

// A source for tests: the names it holds when a browse opens are reported in
// order. It can refuse to open, fail after a number of names, and hold a
// browse before each name until released.
class CFakeNetworkSource : public INetworkSource {
 public:
  void SetNames(const std::vector<std::string>& names);
  void AddName(const std::string& name);
  // Open answers this code (NO_ERROR: open normally).
  void SetOpenError(DWORD code);
  // After this many names Next answers the code (code NO_ERROR: never).
  void SetFailAfter(size_t names, DWORD code);
  // While gated, Next waits until Release hands it one more name (or
  // Ungate lets everything through).
  void SetGated(bool gated);
  void Release(size_t names = 1);
  int OpenCount() const;

  DWORD Open(std::unique_ptr<INetworkBrowse>& browse) override;

 private:
  friend class CFakeBrowse;
  std::condition_variable m_changed;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_names;
  DWORD m_openError = NO_ERROR;
  size_t m_failAfter = 0;
  DWORD m_failCode = NO_ERROR;
  bool m_gated = false;
  size_t m_released = 0;
  int m_opens = 0;
};

// Publishes this computer as "_pairwell._tcp" on the given port while the
// object lives, so that the other computers' enumerations find it. Failing
// to reach the daemon is not an error: the object simply publishes nothing.
class CNetworkPresence {
 public:
  CNetworkPresence(const std::string& computerName, unsigned short port);
  ~CNetworkPresence();
  CNetworkPresence(const CNetworkPresence&) = delete;
  CNetworkPresence& operator=(const CNetworkPresence&) = delete;
  bool IsPublishing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// What an instance name of a browsed service contributes as a computer name
// (empty: nothing). Exposed for tests.
std::string ComputerNameFromServiceName(const std::string& serviceType, const std::string& instanceName);

}  // namespace Platform
