/*
 * Takes paths apart, joins them and creates their folders, with backslash and slash both known as
 * separators. The lookups of system folders and of the module file answer with an empty path when
 * they fail, so callers test for empty. Exists asks for a folder: the path of a plain file counts
 * as not existing.
 */
#include "VmFsPathT.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "CStringTokenizer.h"

namespace {

size_t LastSeparator(const std::string& path) {
  size_t pos = path.rfind('\\');
  if (pos == std::string::npos) pos = path.rfind('/');
  return pos;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDrive(const std::string& part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

template <class T>
std::string VmFsPathT<T>::FileNameOf(const std::string& path) {
  size_t pos = LastSeparator(path);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

template <class T>
VmFsPathT<T> VmFsPathT<T>::GetFolder() const {
  // The folder keeps its trailing separator: "/a/b.txt" gives "/a/". A path without a separator
  // comes back unchanged, which is how a caller can tell that it has no folder part.
  size_t pos = LastSeparator(*this);
  if (pos == std::string::npos || pos == 0) return *this;
  return VmFsPathT(substr(0, pos + 1));
}

template <class T>
VmFsPathT<T> VmFsPathT<T>::GetFileTitle() const {
  std::string name = FileNameOf(*this);
  // Only the last extension goes: "a.tar.gz" becomes "a.tar".
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return VmFsPathT(name);
}

template <class T>
VmFsPathT<T>& VmFsPathT<T>::Append(const std::string& name) {
  // An empty path gets no separator, so appending to it yields a relative path and not one at the
  // root.
  if (!empty() && back() != '\\' && back() != '/') push_back('/');
  append(name);
  return *this;
}

template <class T>
bool VmFsPathT<T>::Exists() const {
  return IsDirectory(*this);
}

// Creates every missing folder of the path. An absolute path is created from
// the root; a drive ("C:") or the server of a "\\server\share" path is taken
// as given and never created.
template <class T>
bool VmFsPathT<T>::CreateDirectories() const {
  CStringTokenizer parts(*this, "\\/", false);
  // No parts means an empty path or separators alone. Past this check the path has at least one
  // character, which front() below relies on.
  if (parts.GetCount() == 0) return Exists();
  VmFsPathT path;
  size_t first = 0;
  if (compare(0, 2, "\\\\") == 0) {
    path = "\\\\";
    path.append(parts[0]);
    first = 1;
  } else if (IsDrive(parts[0])) {
    path = parts[0];
    first = 1;
  } else if (front() == '/') {
    path = "/";
  }
  // Only a drive or a server was named, so there is nothing to create.
  if (first >= parts.GetCount()) return Exists();
  for (size_t i = first; i < parts.GetCount(); ++i) {
    // The lower-case append adds no separator, the other one does: "/a/b" grows from "/" to "/a"
    // and then "/a/b".
    if (path.empty() || path == "/")
      path.append(parts[i]);
    else
      path.Append(parts[i]);
    if (!IsDirectory(path)) {
      // Another thread or process may create the folder between the check and mkdir; that counts
      // as success, but a plain file of that name does not.
      if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectory(path))) return false;
    }
  }
  return true;
}

template <class T>
VmFsPathT<T> VmFsPathT<T>::GetModuleFilePath(HMODULE module) {
  std::vector<char> buf(MAX_PATH + 1, 0);
  DWORD n = GetModuleFileNameA(module, buf.data(), MAX_PATH);
  // A result that fills the buffer may be cut off, so it is refused rather than returned as a
  // wrong path.
  if (n == 0 || n >= MAX_PATH) return VmFsPathT();
  return VmFsPathT(std::string(buf.data(), n));
}

template <class T>
VmFsPathT<T> VmFsPathT<T>::GetUserAppDataPath() {
  std::vector<char> buf(MAX_PATH + 1, 0);
  HRESULT hr = SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 1, buf.data());
  if (FAILED(hr)) return VmFsPathT();
  return VmFsPathT(buf.data());
}

template <class T>
VmFsPathT<T> VmFsPathT<T>::GetAppDataFolder(const std::string& subfolder) {
  VmFsPathT base = GetUserAppDataPath();
  if (base.empty()) return VmFsPathT();
  base.Append(subfolder);
  // The subfolder is created when missing, so a path that is not empty names a folder that was
  // there or has just been made.
  if (base.Exists() || base.CreateDirectories()) return base;
  return VmFsPathT();
}

// After the member definitions, so every member is instantiated (clang
// instantiates only what is defined at this point).
template class VmFsPathT<Traits::VmFsPathStrTraitA>;
