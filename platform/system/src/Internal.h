// Shared pieces of the system layer's implementation.
#pragma once

#include "winsys.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace Platform::detail {

// A waitable kernel object behind a HANDLE.
class KObject {
 public:
  virtual ~KObject() = default;
  // A descriptor that poll reports readable when the object may have become
  // signalled; -1 when the object cannot be polled (waits then re-check it in
  // short slices).
  virtual int PollFd() const { return -1; }
  // Takes the object for the calling thread when it is signalled: 0 = not
  // signalled, 1 = taken, 2 = taken but abandoned by a dead owner.
  virtual int TryAcquire() = 0;
  // Signalled, without taking it.
  virtual bool IsReady() = 0;
  // Gives back what TryAcquire took (a wait-all that could not take all).
  virtual void Undo() {}
  // A single-object wait the object can do by itself; -1 when it cannot.
  virtual long BlockingWait(DWORD /*milliseconds*/) { return -1; }
  // A descriptor bound to the object (events bound to a socket): polled with
  // these events; a readiness signals the object.
  virtual bool BoundFd(int& /*fd*/, short& /*events*/) { return false; }
  virtual void OnBoundFdReady(short /*revents*/) {}
  // Mutexes poll with a coarse slice so a dead owner is noticed.
  virtual bool NeedsSlice() const { return PollFd() < 0; }
};

HANDLE AddHandle(std::shared_ptr<KObject> object);
std::shared_ptr<KObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// Named, process-shared objects.
std::shared_ptr<KObject> CreateNamedEvent(const std::string& name, bool manualReset, bool initialState,
                                          bool openOnly, bool& existed, int& error);
std::shared_ptr<KObject> CreateNamedMutex(const std::string& name, bool initialOwner, bool openOnly,
                                          bool& existed, int& error);
bool SetNamedEvent(KObject* o, bool set);
int ReleaseNamedMutex(KObject* o);  // 0 or an errno
bool IsNamedEvent(KObject* o);
bool IsNamedMutex(KObject* o);

// The POSIX shared-memory name of a named object of one kind ("obj" for
// events and mutexes, "map" for file mappings), per user. "Global\" and
// "Local\" only choose a session on the original; here every name is per
// user. False for an empty or overlong name.
bool SharedMemoryName(const std::string& name, const char* kind, std::string& out);

pid_t CurrentTid();

// $HOME, else the password database's home folder.
std::string HomeDir();
// An XDG base directory: the variable when it holds an absolute path, else
// the fallback below the home folder.
std::string XdgDir(const char* variable, const char* fallbackBelowHome);
bool MakeDirectories(const std::string& path, mode_t mode);
// Temporary file in the same folder, fsync, rename over the old file.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, int& error);

}  // namespace Platform::detail
