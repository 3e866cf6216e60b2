// Lists the entries of a folder that match a pattern ("folder/*.txt").
#pragma once

#include <string>

#include "VmFsPathT.h"

class VmFileFind {
 public:
  explicit VmFileFind(const std::string& pattern);
  VmFileFind(const VmFileFind&) = delete;
  VmFileFind& operator=(const VmFileFind&) = delete;
  virtual ~VmFileFind();

  // The first call starts the search, later calls move on; false when the
  // search cannot start or no entry is left.
  bool FindNext();
  bool IsDots() const;
  bool IsDirectory() const;
  VmFsPath GetFilePath() const { return m_folder.Combine(m_name); }
  const std::string& GetFileName() const { return m_name; }
  // Size of the current entry; 0 when it cannot be read.
  uint64_t GetFileSize() const { return m_size; }

 private:
  void* m_dir = nullptr;  // DIR*
  bool m_first = true;
  VmFsPath m_pattern;
  VmFsPath m_folder;
  std::string m_namePattern;
  std::string m_name;
  bool m_isDir = false;
  uint64_t m_size = 0;
};
