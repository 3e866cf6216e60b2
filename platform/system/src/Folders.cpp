// Known folders (XDG base directories), module paths, temporary files, the
// computer and user names and the environment.
#include "Internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Platform::detail {

// Answers questions about the process's surroundings from environment variables, the password
// database, /proc and the dynamic loader, with fixed fallbacks where a source gives nothing.
// Functions that return std::string do the lookup, and most of the C-style calls wrap one and copy
// its result into the caller's buffer. Those calls differ in how they report lengths and short
// buffers, so check each before sharing code between them. Nothing is cached: a changed variable
// takes effect on the next call. Two helpers also create directory chains and replace files in one
// step.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // The strings in pw point into buf, so the result is copied into the returned string before buf
  // goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
  return "/tmp";
}

// The fallback is given without a leading slash. With HOME=/home/u and the variable unset or
// relative, ".local/share" gives /home/u/.local/share.
std::string XdgDir(const char* variable, const char* fallbackBelowHome) {
  const char* v = std::getenv(variable);
  // The XDG rules ignore relative values.
  if (v && v[0] == '/') return v;
  return HomeDir() + "/" + fallbackBelowHome;
}

bool MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  // Creates each prefix in turn: "/a/b" first yields an empty prefix, which is skipped, then "/a",
  // then "/a/b". Directories that already exist keep their mode.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  // EEXIST is also reported for a plain file, so the final path must be checked to be a directory.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Readers of path see either the old content or the complete new one. error is set only on
// failure, and the temporary file is then removed.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, int& error) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits beside the target because rename cannot cross file systems:
  // /etc/app/x.conf is written as /etc/app/.x.conf.XXXXXX.
  std::string tmp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without applying the
  // umask.
  fchmod(fd, mode);
  size_t done = 0;
  bool ok = true;
  while (done < content.size()) {
    // write may take only part of the data, so the loop continues from what was accepted.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a power loss could leave the name pointing
  // at an incomplete file.
  if (ok && fsync(fd) != 0) ok = false;
  if (!ok) error = errno ? errno : EIO;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable. A failure here is not reported, since
  // the new content is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

namespace {

// Copies text into buffer of size chars (NUL included). Returns the length on
// success; on a short buffer returns the size needed with the NUL.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  // For "/tmp/" a size of 5 is too small and returns 6, while a size of 6 succeeds and returns 5.
  // A result below size therefore means success.
  if (!buffer || size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(text.size() + 1);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace
}  // namespace Platform::detail

using namespace Platform::detail;

// There is no size parameter: path must have room for MAX_PATH bytes, and longer results are
// refused.
HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = '\0';
  std::string dir;
  // The low byte selects the folder; higher bits carry flags such as CSIDL_FLAG_CREATE.
  switch (folder & 0xFF) {
    case CSIDL_APPDATA: dir = XdgDir("XDG_DATA_HOME", ".local/share"); break;
    case CSIDL_LOCAL_APPDATA: dir = XdgDir("XDG_STATE_HOME", ".local/state"); break;
    case CSIDL_PERSONAL: dir = HomeDir(); break;
    case CSIDL_COMMON_APPDATA: {
      const char* v = std::getenv("PAIRWELL_COMMON_APPDATA");
      dir = v && v[0] == '/' ? v : "/var/lib";
      break;
    }
    case CSIDL_PROGRAM_FILES: {
      // The folder above the program's own bin folder.
      std::string exe = Platform::ModuleFileName();
      // Two components are cut: /opt/app/bin/tool becomes /opt/app/bin, then /opt/app. If nothing
      // but the root would remain, as for /bin/tool, the answer is /usr.
      size_t s = exe.rfind('/');
      dir = s == std::string::npos || s == 0 ? "/usr" : exe.substr(0, s);
      s = dir.rfind('/');
      dir = s == std::string::npos || s == 0 ? "/usr" : dir.substr(0, s);
      break;
    }
    default: return E_INVALIDARG;
  }
  if (dir.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    // Without the create flag a missing folder is an error, yet path still receives its name.
    if (!(folder & CSIDL_FLAG_CREATE)) {
      std::memcpy(path, dir.c_str(), dir.size() + 1);
      return E_FAIL;
    }
    if (!MakeDirectories(dir, 0700)) return HRESULT_FROM_WIN32(static_cast<unsigned long>(errno ? errno : EIO));
  }
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  return S_OK;
}

// A null address, or one inside the main program, gives the path of the executable; an address in
// no loaded module gives an empty string.
std::string Platform::ModuleFileName(const void* address) {
  if (address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    // The main program is reported with an empty or argv-style name.
    Dl_info mainInfo{};
    HMODULE mainModule = GetModuleHandleA(nullptr);
    // Equal load bases mean that both addresses lie in the same module.
    bool isMain = !info.dli_fname[0] ||
                  (mainModule && dladdr(reinterpret_cast<void*>(mainModule), &mainInfo) &&
                   mainInfo.dli_fbase == info.dli_fbase);
    if (!isMain) {
      char real[PATH_MAX];
      return realpath(info.dli_fname, real) ? std::string(real) : std::string(info.dli_fname);
    }
  }
  char buf[PATH_MAX];
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {
// Request and answer for MatchModule: a null name asks for the main program, and address stays 0
// when nothing matched.
struct FindByName {
  const char* name;
  uintptr_t address;
};
// Called by dl_iterate_phdr for one module after another; returning 1 ends the walk, so the first
// match wins.
int MatchModule(dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindByName*>(data);
  const char* n = info->dlpi_name ? info->dlpi_name : "";
  bool match;
  if (!f->name) {
    match = n[0] == '\0';  // the main program comes first with an empty name
  } else {
    const char* base = std::strrchr(n, '/');
    base = base ? base + 1 : n;
    // Either the full path or the bare file name may be given, but it must match exactly:
    // "libm.so" does not find "libm.so.6".
    match = std::strcmp(base, f->name) == 0 || std::strcmp(n, f->name) == 0;
  }
  if (!match) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      // The segment's own address must be added: an executable linked at a fixed address has a
      // load offset of 0, which alone would look like "not found".
      f->address = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      return 1;
    }
  }
  return 0;
}
}  // namespace

// A module handle stands for an address inside the module (its first loaded
// segment), so dladdr finds the file again.
HMODULE GetModuleHandleA(LPCSTR moduleName) {
  // This only looks the module up and takes no reference, so the handle is good only while the
  // module stays loaded.
  FindByName f{moduleName, 0};
  dl_iterate_phdr(MatchModule, &f);
  if (!f.address) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(f.address);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string name;
  if (module) {
    Dl_info info{};
    // Checked here so that a bad handle is reported as such and not as an empty name.
    if (!dladdr(reinterpret_cast<void*>(module), &info) || !info.dli_fname) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    name = Platform::ModuleFileName(module);
  } else {
    name = Platform::ModuleFileName(nullptr);
  }
  if (!fileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // As on the original: a short buffer receives the truncated name.
  if (name.size() >= size) {
    // "/usr/bin/app" with size 8 gives "/usr/bi" and returns 8. Success returns at most size - 1,
    // so a result equal to size marks truncation.
    std::memcpy(fileName, name.data(), size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, name.c_str(), name.size() + 1);
  return static_cast<DWORD>(name.size());
}

// The result ends in a slash, so a file name can be appended directly.
std::string Platform::TempPath() {
  const char* t = std::getenv("TMPDIR");
  std::string p = t && t[0] == '/' ? t : "/tmp";
  if (p.back() != '/') p += '/';
  return p;
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) { return CopyOut(Platform::TempPath(), buffer, size); }

// tempFileName must have room for MAX_PATH bytes. A return of 0 means failure.
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  if (!pathName || !tempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir = pathName;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : std::string();
  // A slash in the prefix would place the file in another directory.
  if (pre.find('/') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  UINT result = unique;
  if (unique != 0) {
    char hex[16];
    // A given number only forms the name, from its low 16 bits; no file is created. 0x1ABCD yields
    // "ABCD.tmp".
    std::snprintf(hex, sizeof hex, "%X", unique & 0xFFFF);
    name = dir + pre + hex + ".tmp";
  } else {
    name = dir + pre + "XXXXXX.tmp";
    // Creates the file under an unused name and leaves it, empty, for the caller. The 4 is the
    // length of ".tmp", which must follow the X's.
    int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      SetLastError(static_cast<DWORD>(errno));
      return 0;
    }
    close(fd);
    result = 1;
    // Folds the six random characters before ".tmp" into a 16-bit number, with 1 in place of 0.
    // The name cannot be rebuilt from it.
    for (char c : name.substr(name.size() - 10, 6)) result = result * 31 + static_cast<unsigned char>(c);
    result = (result & 0xFFFF) ? (result & 0xFFFF) : 1;
  }
  if (name.size() >= MAX_PATH) {
    // The caller never learns this name, so the file just created is removed.
    if (unique == 0) unlink(name.c_str());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(tempFileName, name.c_str(), name.size() + 1);
  return result;
}

std::string Platform::ComputerName() {
  const char* c = std::getenv("COMPUTERNAME");
  if (c && *c) return c;
  // Zero-filled and passed one byte short, so the name ends in a NUL even if it was cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  std::string h = host;
  // Only the part before the first dot is kept: "box.example.org" gives "box".
  size_t dot = h.find('.');
  return dot == std::string::npos ? h : h.substr(0, dot);
}

// size is the capacity on entry. For "box" it becomes 3 on success, without the NUL, but 4 when
// the buffer is too small.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = Platform::ComputerName();
  if (!buffer || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // The password database comes before USER here, the reverse of HomeDir, where the variable wins.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_name) {
    name = result->pw_name;
  } else if (const char* u = std::getenv("USER")) {
    name = u;
  }
  // The size counts the NUL, on success as on failure.
  if (!buffer || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}

// A null name is treated like an unset variable. A variable that is set but empty also returns 0
// when the buffer has room, and the last error is then left as it was.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyOut(v, buffer, size);
}
