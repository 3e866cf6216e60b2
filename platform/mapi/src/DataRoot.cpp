// The per-user folder that holds the profile database and the stores.
#include "Internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pwmapi {

// Finds the user's application data folder, creates the layer's folder in it and hands out the
// path. An empty string means failure throughout, and MAPIGetDataRoot reports that as length 0.
bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 passes the leading slash: "/a/b" yields "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string DataRoot() {
  char buf[MAX_PATH] = {0};
  std::string base;
  if (SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK || !buf[0])
    return std::string();  // no per-user data folder: nothing is opened
  base = buf;
  std::string root = base + "/pairwell-mapi";
  if (!MakeDirs(root)) return std::string();
  return root;
}

}  // namespace pwmapi

extern "C" ULONG MAPIGetDataRoot(LPSTR buffer, ULONG cb) {
  std::string r = pwmapi::DataRoot();
  if (buffer && cb) {
    // Cuts to fit, yet the full length is returned, so a caller can detect truncation or ask for
    // the size with a null buffer.
    size_t n = std::min<size_t>(r.size(), cb - 1);
    std::memcpy(buffer, r.data(), n);
    buffer[n] = 0;
  }
  return (ULONG)r.size();
}
