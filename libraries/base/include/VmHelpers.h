// One-line helpers used throughout the program.
#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>

#include "winsys.h"

// printf-style formatting into a new narrow string.
std::string FormatStr(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStrV(const char* format, va_list args);

// Trims white space (space, tab, CR, LF, VT, FF) at both ends.
std::string TrimStr(const std::string& text);

// Closes the handle when it is not null and clears the variable.
void CloseHandleAndClear(HANDLE& handle);

// A failure of the platform reported as an HRESULT; not part of the program's
// own exception family.
class VmPlatformError : public std::runtime_error {
 public:
  explicit VmPlatformError(HRESULT hr);
  HRESULT GetHResult() const { return m_hr; }

 private:
  HRESULT m_hr;
};

// Creates an unnamed, unsignalled event; throws VmPlatformError built from
// the last error when that fails.
void CreateEventHandle(HANDLE& handle, bool manualReset);

// Seconds since 1970-01-01 UTC by the program's clock.
void GetTime64(int64_t& out);

// A critical section ready for use, for classes that keep one as a member.
CRITICAL_SECTION MakeCriticalSection();

// Holds a critical section for the lifetime of the scope.
class VmCritSecLock {
 public:
  explicit VmCritSecLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~VmCritSecLock() { LeaveCriticalSection(&m_cs); }
  VmCritSecLock(const VmCritSecLock&) = delete;
  VmCritSecLock& operator=(const VmCritSecLock&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};
