// The system layer: kernel objects, registry, folders, files, time, strings
// and message boxes in the shape their callers know from the original
// platform. Narrow strings are UTF-8.
#pragma once

#include "wintypes.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

// ---------------------------------------------------------------- errors
DWORD GetLastError();
void SetLastError(DWORD code);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
// Only FROM_SYSTEM is supported: the text of an errno code (strerror).
// With ALLOCATE_BUFFER, lpBuffer receives a char* to free with LocalFree.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);
HANDLE LocalFree(HANDLE mem);
// Set by FormatMessageA when the system has no text for a code.
#define ERROR_MR_MID_NOT_FOUND 42L      /* ENOMSG */
#define ERROR_ENVVAR_NOT_FOUND 2L       /* ENOENT */
#define ERROR_NOT_OWNER 1L              /* EPERM */
#define ERROR_BUFFER_OVERFLOW 75L       /* EOVERFLOW */

// ---------------------------------------------------------------- handles, events, waits
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

BOOL CloseHandle(HANDLE h);
// Events: manual or automatic reset. A name makes the event shared between
// the processes of this user (the same name opens the same event).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Mutexes: owned by a thread, re-entrant for the owner; named ones are shared
// between processes and survive a crashed owner (WAIT_ABANDONED_0).
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE h);
#define EVENT_ALL_ACCESS 0x1F0003
#define EVENT_MODIFY_STATE 0x0002
#define MUTEX_ALL_ACCESS 0x1F0001
#define SYNCHRONIZE 0x00100000L

// Waits on events, mutexes and threads. Wait-any returns WAIT_OBJECT_0 + the
// lowest signalled index and consumes only that object (an auto-reset event
// is reset, a mutex acquired). Waiting on an event that a socket was bound to
// with WSAEventSelect also watches that socket.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
void Sleep(DWORD milliseconds);

namespace Platform {
// Binds a descriptor (a socket) to an unnamed event: every wait that includes
// the event also polls fd for pollEvents and sets the event when poll reports
// any of them (level-triggered: while the condition lasts the event is set
// again). fd -1 removes the binding. The socket layer builds WSAEventSelect
// on this.
bool BindEventToFd(HANDLE event, int fd, short pollEvents);
// The poll results gathered since the last call for the event's bound
// descriptor (POLLIN, POLLOUT, POLLHUP...), cleared by the call.
short TakeEventFdReadiness(HANDLE event);
}  // namespace Platform

// ---------------------------------------------------------------- threads
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);
#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_LOWEST (-2)
// The thread handle is signalled when the thread ends. Threads are never
// killed: there is no TerminateThread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
BOOL SetThreadPriority(HANDLE thread, int priority);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---------------------------------------------------------------- critical sections, interlocked
// Re-entrant for the owning thread.
typedef struct _CRITICAL_SECTION {
  std::recursive_mutex* impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---------------------------------------------------------------- time
// All wall-clock reads go through one clock that tests can set.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetSystemTime(LPSYSTEMTIME st);
void GetLocalTime(LPSYSTEMTIME st);
void GetSystemTimeAsFileTime(LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);

namespace Platform {
// Seconds since 1970 (UTC) as the program sees them. Real time unless a test
// has set the clock.
std::chrono::system_clock::time_point Now();
// Fixes the clock at t (it then stays there until advanced or reset).
void SetClock(std::chrono::system_clock::time_point t);
void AdvanceClock(std::chrono::milliseconds d);
void ResetClock();
}  // namespace Platform

// ---------------------------------------------------------------- registry
// Two hives in the .reg text form: the current user's and the machine's.
// Every change locks the hive file, reads it, applies the change and replaces
// the file atomically, so two processes never lose each other's values.
// The current user's Software\Microsoft\Windows\CurrentVersion\Run key is
// kept as XDG autostart entries instead.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Results are ERROR_SUCCESS or a system error code (ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_MORE_DATA when the buffer is too small).
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, DWORD access, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options, DWORD access,
                     LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LONG RegCloseKey(HKEY key);
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR cls,
                   LPDWORD clsSize, LPFILETIME lastWrite);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize);
LONG RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                      LPDWORD maxValueLen, LPDWORD securityDescriptor, LPFILETIME lastWrite);

namespace Platform {
// Where the hive files live: the user's under $XDG_CONFIG_HOME, the
// machine's under $PAIRWELL_MACHINE_HIVE when set (tests), else a system path.
std::string UserHivePath();
std::string MachineHivePath();
}  // namespace Platform

// ---------------------------------------------------------------- folders, modules, files
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
// Per-user application data is $XDG_DATA_HOME (else ~/.local/share), local
// application data $XDG_STATE_HOME (else ~/.local/state), documents $HOME.
HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);

// Null module: the running program (/proc/self/exe); otherwise the shared
// library that holds the address the module handle stands for.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
HMODULE GetModuleHandleA(LPCSTR moduleName);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
// Creates the file (unique = 0) and returns its name in tempFileName.
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName);
// COMPUTERNAME in the environment overrides the host name.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

namespace Platform {
std::string ModuleFileName(const void* addressInModule = nullptr);
std::string ComputerName();
std::string TempPath();  // ends with '/'
}  // namespace Platform

// ---------------------------------------------------------------- string table
// Strings compiled in from resources/strings; looked up by id.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
namespace Platform {
// Empty when the id is unknown.
std::string LoadResString(UINT id);
bool HasResString(UINT id);
}  // namespace Platform

// ---------------------------------------------------------------- message boxes, shell open
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION 0x00000040L
#define MB_ICONASTERISK MB_ICONINFORMATION
#define MB_DEFBUTTON2 0x00000100L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Shows a message box through the installed handler. Without a handler
// (headless runs, tests) the text goes to stderr and the default button's
// answer comes back at once; nothing ever blocks.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
// Opens a file or URL with the desktop's handler (xdg-open, argument vector,
// no shell). Returns a value above 32 on success, as the original does.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int showCmd);

namespace Platform {
using MessageBoxHandler = std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;
using ShellOpenHandler = std::function<bool(const std::string& operation, const std::string& file,
                                            const std::string& parameters)>;
// Returns the previous handler; an empty handler restores the default.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
ShellOpenHandler SetShellOpenHandler(ShellOpenHandler handler);
}  // namespace Platform

// ---------------------------------------------------------------- version record
// Each binary carries its version as an ELF note (readelf -n shows it).
namespace Platform {
struct VersionRecord {
  WORD major = 0, minor = 0, patch = 0, build = 0;
  std::string productName;
  std::string companyName;
  std::string fileDescription;
  std::string productVersion;  // "major.minor.patch.build"
};
// Reads the note from an ELF file; false when the file has none or is not ELF.
bool ReadVersionRecord(const std::string& file, VersionRecord& out);
}  // namespace Platform
