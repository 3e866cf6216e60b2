/*
 * Keeps one logged-on session for each MAPI profile, so that later requests reuse it. A miss logs
 * on, opens the default store and builds the session, all under one lock, so a slow logon also
 * holds up requests for other profiles. Each failure throws before the session is entered, and the
 * next request tries again.
 */
#include "MapiSessionCache.h"

#include "winsys.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionStoreUnavailable.h"

#define VM_CACHE_SOURCE "MapiSessionCache", "CMapiSessionCache::GetSession", __LINE__

CMapiSessionCache::CMapiSessionCache(const CFolderCacheContainerPtr& folderCaches) : m_folderCaches(folderCaches) {}

CMapiSession CMapiSessionCache::GetSession(const std::string& profileName) {
  // "Work " and "Work" share one session.
  std::string profile = StoreText::Trim(profileName);
  // Held across the logon, so a profile is logged on to once.
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_sessions.find(profile);
  if (it != m_sessions.end()) return it->second;

  VmIMAPISession session;
  HRESULT hr = session.MAPILogonEx(profile, std::string(), MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL);
  if (FAILED(hr) || session.IsEmpty())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL,
                                 Platform::LoadResString(285), VM_CACHE_SOURCE);
  VmIMsgStore store(session.OpenDefaultMsgStore(MAPI_BEST_ACCESS));
  if (store.IsEmpty())
    throw Error::VmExceptionStoreUnavailable(Error::VmExceptionStoreUnavailable::Reason::NoDefaultStore,
                                             MAPI_E_NOT_FOUND, profile, std::string(), VM_CACHE_SOURCE);
  CMapiSession made(session, store, m_folderCaches);
  m_sessions.emplace(profile, made);
  return made;
}

// Takes the same lock, so it waits while a logon is running.
size_t CMapiSessionCache::GetCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sessions.size();
}
