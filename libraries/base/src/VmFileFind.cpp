#include "VmFileFind.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

VmFileFind::VmFileFind(const std::string& pattern) : m_pattern(pattern), m_folder(m_pattern.GetFolder()) {
  m_namePattern = VmFsPath::FileNameOf(pattern);
  // A pattern without a folder part lists the current folder.
  if (m_folder == m_pattern) m_folder.clear();
  // "*.*" matches every name, as it always has.
  if (m_namePattern == "*.*") m_namePattern = "*";
}

VmFileFind::~VmFileFind() {
  if (m_dir) ::closedir(static_cast<DIR*>(m_dir));
}

bool VmFileFind::FindNext() {
  m_name.clear();
  m_isDir = false;
  m_size = 0;
  if (m_first) {
    m_first = false;
    m_dir = ::opendir(m_folder.empty() ? "." : m_folder.c_str());
  }
  if (!m_dir) return false;
  while (struct dirent* e = ::readdir(static_cast<DIR*>(m_dir))) {
    // As on the original platform, "*" also matches "." and ".." and names
    // that begin with a dot.
    if (::fnmatch(m_namePattern.c_str(), e->d_name, 0) != 0) continue;
    std::string name = e->d_name;
    m_name = name;
    struct stat st;
    std::string full = m_folder.Combine(m_name);
    if (::stat(full.c_str(), &st) == 0) {
      m_isDir = S_ISDIR(st.st_mode);
      m_size = static_cast<uint64_t>(st.st_size);
    }
    return true;
  }
  return false;
}

bool VmFileFind::IsDots() const { return m_isDir && (m_name == "." || m_name == ".."); }

bool VmFileFind::IsDirectory() const { return m_isDir; }
