/*
 * Enumerates network resources on a worker thread and gathers their cleaned names in a locked set
 * that other threads can copy meanwhile. OnThreadStart opens the enumeration, OnRun fetches one
 * batch per call and returns false at the end or on failure, and OnThreadEnd closes the handle and
 * marks the search as ended. The listener window is sent WM_NETWORK_ENUM_UPDATED after a batch and
 * at the end. One lock guards the handle and another the listener.
 */
#include "NetworkEnumThread.h"

#include <cstdlib>

#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "WindowMessage.h"
#include "winnetwk.h"

CNetworkResourceCollection::CNetworkResourceCollection() { InitializeCriticalSection(&m_cs); }
CNetworkResourceCollection::~CNetworkResourceCollection() { DeleteCriticalSection(&m_cs); }

void CNetworkResourceCollection::Clear() {
  VmCritSecLock lock(m_cs);
  clear();
}

// Returns false when the name is already in the set, which then stays unchanged.
bool CNetworkResourceCollection::AddName(const std::string& name) {
  VmCritSecLock lock(m_cs);
  return insert(name).second;
}

// Appends to the vector without clearing it, and copies under the lock so that the caller can walk
// the names while the thread adds more.
void CNetworkResourceCollection::CopyNames(std::vector<std::string>& names) const {
  VmCritSecLock lock(m_cs);
  names.insert(names.end(), begin(), end());
}

CNetworkEnumThread::CNetworkEnumThread() : m_collection(new CNetworkResourceCollection) {
  InitializeCriticalSection(&m_listener.cs);
}

CNetworkEnumThread::~CNetworkEnumThread() {
  // The thread uses the handle, the collection and the listener: it ends first.
  Stop(15000);
  // Does nothing when OnThreadEnd has already closed the handle, because the handle is null by
  // then.
  CloseEnum();
  m_collection = nullptr;
  DeleteCriticalSection(&m_listener.cs);
}

void CNetworkEnumThread::SetListener(QObject* window) {
  // NotifyListener posts under the same lock, so once SetListener(nullptr) returns, this thread
  // posts nothing more to the old window.
  VmCritSecLock lock(m_listener.cs);
  m_listener.window = window;
  // With no thread running, no batch would announce itself, so a new listener gets one message to
  // pick up what is already there.
  if (window && !IsRunning()) PostWindowMessage(window, WM_NETWORK_ENUM_UPDATED);
}

// Strips spaces and backslashes from both ends and keeps those inside: "\\HOST\share " becomes
// "HOST\share". A name made of nothing else becomes empty, and OnRun skips it.
std::string CNetworkEnumThread::CleanRemoteName(const std::string& remoteName) {
  auto strip = [](char c) { return c == ' ' || c == '\\'; };
  size_t end = remoteName.size();
  while (end > 0 && strip(remoteName[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && strip(remoteName[begin])) ++begin;
  return remoteName.substr(begin, end - begin);
}

bool CNetworkEnumThread::OnThreadStart() {
  m_searchEnded = false;
  m_collection->Clear();
  try {
    HANDLE h = nullptr;
    DWORD rc = WNetOpenEnumA(RESOURCE_CONTEXT, RESOURCETYPE_ANY, 0, nullptr, &h);
    if (rc != NO_ERROR || !h)
      throw Error::VmExceptionText(
          FormatStr("%s - error code (%#x)", "Failed to start network enumeration", static_cast<unsigned>(rc)),
          __FILE__, "CNetworkEnumThread::OnThreadStart", __LINE__);
    VmCritSecLock lock(m_cs);
    m_hEnum = h;
  } catch (const Error::VmException&) {
    return false;
  }
  return true;
}

bool CNetworkEnumThread::OnRun() {
  void* buffer = nullptr;
  try {
    buffer = std::calloc(1, kBufferSize);
    if (!buffer)
      throw Error::VmExceptionText("Failed to allocate NETRESOURCE pointer.", __FILE__, "CNetworkEnumThread::OnRun",
                                   __LINE__);
    HANDLE h;
    {
      VmCritSecLock lock(m_cs);
      h = m_hEnum;
    }
    // Both values go in as limits and come back changed: count then holds the number of entries
    // delivered. They are therefore set afresh for each batch.
    DWORD count = kEntriesPerStep;
    DWORD size = kBufferSize;
    DWORD rc = WNetEnumResourceA(h, &count, buffer, &size);
    // No message is sent here, since OnThreadEnd sends the final one.
    if (rc == static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) {
      std::free(buffer);
      return false;
    }
    if (rc != NO_ERROR)
      throw Error::VmExceptionText(
          FormatStr("%s - error code (%#x)", "Failed to enumerate network resources", static_cast<unsigned>(rc)),
          __FILE__, "CNetworkEnumThread::OnRun", __LINE__);
    const auto* entries = static_cast<const NETRESOURCEA*>(buffer);
    // The second limit keeps the index inside the buffer whatever count was returned.
    for (DWORD i = 0; i < count && i < kBufferSize / sizeof(NETRESOURCEA); ++i) {
      if (!entries[i].lpRemoteName) continue;
      std::string name = CleanRemoteName(entries[i].lpRemoteName);
      if (!name.empty()) m_collection->AddName(name);
    }
  } catch (const Error::VmException&) {
    std::free(buffer);
    return false;
  }
  std::free(buffer);
  NotifyListener();
  return true;
}

void CNetworkEnumThread::OnThreadEnd() {
  CloseEnum();
  // The list may now say that nothing was found.
  m_searchEnded = true;
  // Sent after m_searchEnded is set, so a window that handles this message already sees the search
  // as ended.
  NotifyListener();
}

void CNetworkEnumThread::CloseEnum() {
  VmCritSecLock lock(m_cs);
  if (m_hEnum) {
    WNetCloseEnum(m_hEnum);
    m_hEnum = nullptr;
  }
}

void CNetworkEnumThread::NotifyListener() {
  VmCritSecLock lock(m_listener.cs);
  if (m_listener.window) PostWindowMessage(m_listener.window, WM_NETWORK_ENUM_UPDATED);
}
