// The MAPI sessions of the program, one per profile.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderCache.h"
#include "MapiSession.h"
#include "StoreText.h"

// Per profile one logged-on session, made at first use and kept for the
// life of the cache. Profile names are trimmed and compared without regard
// to case.
class CMapiSessionCache : public CRefCountedT<FreeThreadedModel> {
 public:
  explicit CMapiSessionCache(const CFolderCacheContainerPtr& folderCaches);
  ~CMapiSessionCache() override = default;

  // Logs on at first use; throws when that fails (nothing is kept then).
  CMapiSession GetSession(const std::string& profile);
  size_t GetCount() const;

 private:
  // Serialises first use: two threads asking for a new profile at once log
  // on only once.
  mutable std::mutex m_lock;
  std::map<std::string, CMapiSession, StoreText::NoCaseLess> m_sessions;
  CFolderCacheContainerPtr m_folderCaches;
};

typedef CRefCountPtr<CMapiSessionCache> CMapiSessionCachePtr;
