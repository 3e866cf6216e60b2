/*
 * Small helpers for formatting and trimming text, for handles and critical sections, and for the
 * time in seconds. FormatStr only wraps its arguments for FormatStrV, which does the work. A
 * failed event creation is thrown as a VmPlatformError that carries the HRESULT.
 */
#include "VmHelpers.h"

#include <chrono>
#include <cstdio>
#include <vector>

std::string FormatStrV(const char* format, va_list args) {
  if (!format) return std::string();
  va_list copy;
  // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the second
  // pass.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the final NUL: 511 characters still fit in small, 512 go to the heap block.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string FormatStr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatStrV(format, args);
  va_end(args);
  return s;
}

std::string TrimStr(const std::string& text) {
  static const char* const kSpace = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(kSpace);
  // For "  ab " b is 2 and e is 3, so two characters are kept.
  return text.substr(b, e - b + 1);
}

void CloseHandleAndClear(HANDLE& handle) {
  // Clearing the handle after closing makes a second call do nothing.
  if (handle) {
    CloseHandle(handle);
    handle = nullptr;
  }
}

// The code is printed as unsigned decimal: 0x80070005 reads 2147942405.
VmPlatformError::VmPlatformError(HRESULT hr)
    : std::runtime_error("platform error " + std::to_string(static_cast<uint32_t>(hr))), m_hr(hr) {}

void CreateEventHandle(HANDLE& handle, bool manualReset) {
  handle = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!handle) throw VmPlatformError(HRESULT_FROM_WIN32(GetLastError()));
}

void GetTime64(int64_t& out) {
  out = std::chrono::duration_cast<std::chrono::seconds>(Platform::Now().time_since_epoch()).count();
}

CRITICAL_SECTION MakeCriticalSection() {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  return cs;
}
