// Keeps the folder of log files: names ("2024.01.02_00001.txt"), which file
// is current, and at most a fixed number of files.
#pragma once

#include <list>
#include <string>

#include "CRefCountedT.h"
#include "VmFsPathT.h"

namespace Error {

struct VmLogFileDesc {
  std::string path;
  DWORD size = 0;     // when the folder was scanned; 0 for a file of this run
  int64_t date = 0;   // seconds since 1970: local midnight of the name's date
  int32_t sequence = 1;
};

class VmLogFileManager : public CRefCountedT<SingleThreadedModel> {
 public:
  // The folder is folderName below the program file's folder.
  VmLogFileManager(int32_t fileLimit, DWORD sizeLimit, const std::string& extension, const std::string& folderName);
  // The folder is the given path.
  VmLogFileManager(const VmFsPath& folder, int32_t fileLimit, DWORD sizeLimit, const std::string& extension);
  ~VmLogFileManager() override = default;

  virtual std::string MakeName(int64_t time, int32_t sequence);
  virtual bool ParseName(const std::string& title, int& year, int& month, int& day, int& sequence);

  void Scan();
  // Today's newest file while it is below the size limit, else a new one.
  VmFsPath GetCurrentFile();
  // Names the next file of today, remembers it and prunes the oldest files.
  VmFsPath NewFile();
  void Prune();

  const std::list<VmLogFileDesc>& GetFiles() const { return m_files; }
  const VmFsPath& GetFolder() const { return m_folder; }
  int32_t GetFileLimit() const { return m_fileLimit; }
  DWORD GetSizeLimit() const { return m_sizeLimit; }

 private:
  bool IsToday(int64_t date) const;

  std::list<VmLogFileDesc> m_files;
  VmFsPath m_folder;
  int32_t m_fileLimit;
  DWORD m_sizeLimit;
  std::string m_extension;
};

}  // namespace Error
