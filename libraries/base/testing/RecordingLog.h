// A log for tests: keeps the lines a piece under test reports through the
// log seam, info and error apart. Safe to write from several threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "IVmLogFile.h"

namespace Testing {

class CRecordingLog : public Error::IVmLogFile {
 public:
  bool LogInfo(UINT) override { return true; }
  bool LogInfo(const std::string& text) override { return Keep(m_infos, text); }
  bool LogError(UINT) override { return true; }
  bool LogError(const std::string& text) override { return Keep(m_errors, text); }

  std::vector<std::string> Infos() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_infos;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  // Every line, info and error, in the order written.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // A line (or an error line) holds the text.
  bool Has(const std::string& part) const { return Contains(Lines(), part); }
  bool HasError(const std::string& part) const { return Contains(Errors(), part); }

 private:
  bool Keep(std::vector<std::string>& lines, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    lines.push_back(text);
    m_lines.push_back(text);
    return true;
  }
  static bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_infos;
  std::vector<std::string> m_errors;
  std::vector<std::string> m_lines;
};

}  // namespace Testing
