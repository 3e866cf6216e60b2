// Collects the names of the computers of the local network in the
// background, once per run of the program, and tells a registered window
// (message 2024) after each batch of names.
#pragma once

#include <QObject>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmWorkerThreadBaseT.h"
#include "winsys.h"

// The names found so far, in byte order ("ALPHA" and "alpha" are two).
class CNetworkResourceCollection : public CRefCountedT<FreeThreadedModel>, public std::set<std::string> {
 public:
  CNetworkResourceCollection();
  ~CNetworkResourceCollection() override;
  void Clear();
  // Adds the name unless it is there; true when it was added.
  bool AddName(const std::string& name);
  // Appends every name in ascending order.
  void CopyNames(std::vector<std::string>& names) const;

 private:
  mutable CRITICAL_SECTION m_cs;
};

struct CNetworkEnumThreadListener {
  CRITICAL_SECTION cs;
  QObject* window = nullptr;
};

class CNetworkEnumThread : public CRefCountedT<FreeThreadedModel>, public VmWorkerThreadBaseT<CNetworkEnumThread> {
 public:
  // Size of the buffer one enumeration step fills, and entries asked per step.
  static constexpr DWORD kBufferSize = 0x4000;
  static constexpr DWORD kEntriesPerStep = 3;

  CNetworkEnumThread();
  ~CNetworkEnumThread() override;

  // Stores the listener window; when the enumeration has finished already,
  // posts 2024 to it at once. Null unregisters.
  void SetListener(QObject* window);
  CRefCountPtr<CNetworkResourceCollection> GetCollection() const { return m_collection; }
  // The search has ended (found all it will, or failed); the listener is
  // told once more when it ends.
  bool IsSearchEnded() { return m_searchEnded || !IsRunning(); }

  // The worker-thread hooks.
  bool OnThreadStart();
  bool OnRun();
  void OnThreadEnd();

  // A name as the enumeration reports it ("\\NAME ") -> the computer name.
  static std::string CleanRemoteName(const std::string& remoteName);

 private:
  void CloseEnum();
  void NotifyListener();

  CNetworkEnumThreadListener m_listener;
  CRefCountPtr<CNetworkResourceCollection> m_collection;
  HANDLE m_hEnum = nullptr;
  std::atomic<bool> m_searchEnded{false};
};
