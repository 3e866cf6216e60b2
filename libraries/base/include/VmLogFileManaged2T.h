// A log writer whose file is chosen by a VmLogFileManager: today's newest file
// while it is small enough, else the next file of the day.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "CRefCountPtr.h"
#include "VmLogFile2T.h"
#include "VmLogFileManager.h"

namespace Error {

template <class Model = FreeThreadedModel, class ErrorTraits = VmLogFile2ErrorTraits>
class VmLogFileManaged2T : public VmLogFile2T<Model, ErrorTraits> {
  typedef VmLogFile2T<Model, ErrorTraits> Base;

 public:
  VmLogFileManaged2T(const std::string& folderName, const std::string& extension)
      : m_folderName(folderName), m_extension(extension) {}
  ~VmLogFileManaged2T() override = default;

  std::string GetFilePath() override { return m_currentPath; }

  virtual bool OpenManaged() {
    return this->Guarded([&] {
      if (!this->m_file.IsOpen()) {
        CreateManager();
        m_currentPath = m_manager->GetCurrentFile();
        if (!this->m_file.Open(m_currentPath, OPEN_ALWAYS)) return false;
        return this->StartFile();
      }
      this->m_file.SeekToEnd();
      return true;
    });
  }

  // Switches to a new file when the log is closed, the date has changed or
  // the file has outgrown the size limit.
  virtual bool RollOver() {
    return this->Guarded([&] {
      bool due = !this->m_file.IsOpen() || m_currentPath.empty() || m_currentPath.find(TodayTag()) == std::string::npos;
      CreateManager();
      if (!due) {
        struct stat st;
        if (::stat(m_currentPath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > m_manager->GetSizeLimit())
          due = true;
      }
      if (!due) return false;
      this->m_file.Close();
      m_currentPath = m_manager->NewFile();
      if (!this->m_file.Open(m_currentPath, CREATE_ALWAYS)) return false;
      if (!this->m_file.Write(this->GetHeader() + this->m_lineEnd)) return false;
      this->m_file.Flush();
      return true;
    });
  }

  // The manager over folderName below the program's folder.
  virtual void CreateManager() {
    if (!m_manager) m_manager = new VmLogFileManager(10, 0x200000, m_extension, m_folderName);
  }

  CRefCountPtr<VmLogFileManager> GetManager() const { return m_manager; }

 protected:
  static std::string TodayTag() {
    std::time_t now = std::chrono::system_clock::to_time_t(Platform::Now());
    std::tm tm {};
    localtime_r(&now, &tm);
    return FormatStr("%d.%02d.%02d_", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }

  CRefCountPtr<VmLogFileManager> m_manager;
  std::string m_currentPath;
  std::string m_folderName;
  std::string m_extension;
};

}  // namespace Error
