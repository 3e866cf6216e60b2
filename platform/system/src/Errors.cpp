// Last-error code per thread and system message texts.
#include "Internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
thread_local DWORD tLastError = 0;
}

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// The system text of a code: an errno value, or an HRESULT that wraps one
// (FACILITY_WIN32). Empty when the system has no message for it.
std::string SystemText(DWORD code) {
  if (code == 0) return {};
  DWORD err = code;
  if ((code & 0xFFFF0000u) == 0x80070000u) err = code & 0xFFFFu;
  if (err >= 4096) return {};
  char buf[256];
  const char* text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  if (!text || !*text) return {};
  // glibc answers every unknown number with "Unknown error N": that is no message.
  if (std::strncmp(text, "Unknown error", 13) == 0) return {};
  // System messages end with a line end, as callers of the original expect.
  return std::string(text) + "\r\n";
}

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPSTR buffer,
                     DWORD size, void* /*arguments*/) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text = SystemText(messageId);
  if (text.empty()) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    char* mem = static_cast<char*>(std::malloc(text.size() + 1));
    if (!mem) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(mem, text.c_str(), text.size() + 1);
    *reinterpret_cast<char**>(buffer) = mem;
    return static_cast<DWORD>(text.size());
  }
  if (size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

HANDLE LocalFree(HANDLE mem) {
  std::free(mem);
  return nullptr;
}
