// The log writer: one file, one lock, one line per call. Logging never throws
// to its caller: every public operation answers false on any error.
#pragma once

#include <cstdarg>
#include <string>

#include "CRefCountedT.h"
#include "IVmLogFile.h"
#include "VmException.h"
#include "VmFileWrite.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace Error {

struct VmLogFile2ErrorTraits {};

template <class Model = FreeThreadedModel, class ErrorTraits = VmLogFile2ErrorTraits>
class VmLogFile2T : public IVmLogFile {
 public:
  VmLogFile2T() { InitializeCriticalSection(&m_cs); }
  VmLogFile2T(const VmLogFile2T&) = delete;
  VmLogFile2T& operator=(const VmLogFile2T&) = delete;
  ~VmLogFile2T() override {
    Close();
    DeleteCriticalSection(&m_cs);
  }

  bool LogInfo(UINT stringId) override {
    return Guarded([&] { return WriteInfoLine(Platform::LoadResString(stringId)); });
  }
  bool LogInfo(const std::string& text) override {
    return Guarded([&] { return WriteInfoLine(text); });
  }
  bool LogError(UINT stringId) override {
    return Guarded([&] { return WriteErrorLine(Platform::LoadResString(stringId)); });
  }
  bool LogError(const std::string& text) override {
    return Guarded([&] { return WriteErrorLine(text); });
  }

  // Opens the file of GetFilePath (create-always with truncate, else
  // open-always) and moves to its end; an empty file gets the header.
  virtual bool Open(bool truncate) {
    return Guarded([&] {
      if (!m_file.IsOpen()) {
        if (!m_file.Open(GetFilePath(), truncate ? CREATE_ALWAYS : OPEN_ALWAYS)) return false;
        return StartFile();
      }
      m_file.SeekToEnd();
      return true;
    });
  }
  virtual void Close() {
    VmCritSecLock lock(m_cs);
    m_file.Close();
  }
  virtual std::string GetFilePath() = 0;
  virtual std::string GetHeader() = 0;
  virtual std::string GetLinePrefix() { return std::string(); }
  virtual std::string GetInfoTag() { return "Info: "; }
  virtual std::string GetErrorTag() { return "Error: "; }

  // One info line per line of the text; empty lines vanish.
  virtual bool LogInfoLines(const std::string& text) {
    return Guarded([&] {
      size_t pos = 0;
      while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos && !WriteInfoLine(text.substr(pos, end - pos))) return false;
        pos = end + 1;
      }
      return true;
    });
  }
  virtual bool LogInfoFormat(UINT stringId, ...) {
    va_list args;
    va_start(args, stringId);
    bool ok = Guarded([&] { return WriteInfoLine(FormatStrV(Platform::LoadResString(stringId).c_str(), args)); });
    va_end(args);
    return ok;
  }
  virtual bool LogInfoFormat(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    bool ok = Guarded([&] { return WriteInfoLine(FormatStrV(format, args)); });
    va_end(args);
    return ok;
  }
  virtual bool LogErrorFormat(UINT stringId, ...) {
    va_list args;
    va_start(args, stringId);
    bool ok = Guarded([&] { return WriteErrorLine(FormatStrV(Platform::LoadResString(stringId).c_str(), args)); });
    va_end(args);
    return ok;
  }
  virtual bool LogErrorFormat(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    bool ok = Guarded([&] { return WriteErrorLine(FormatStrV(format, args)); });
    va_end(args);
    return ok;
  }
  // "<text> [<extra> ]<location>" as an error line, the location being
  // "module: %s, line: %d, func: %s" (empty without a file name).
  virtual bool LogException(const VmException& e, const char* extra = nullptr) {
    return Guarded([&] {
      std::string location;
      if (!e.GetFile().empty())
        location = FormatStr("module: %s, line: %d, func: %s", e.GetFile().c_str(), e.GetLine(),
                             e.GetFunction().c_str());
      if (extra) return LogErrorFormat("%s %s %s", e.GetText().c_str(), extra, location.c_str());
      return LogErrorFormat("%s %s", e.GetText().c_str(), location.c_str());
    });
  }
  // Called with the lock held.
  virtual bool WriteInfoLine(const std::string& text) { return WriteLine(GetInfoTag(), text); }
  virtual bool WriteErrorLine(const std::string& text) { return WriteLine(GetErrorTag(), text); }
  // One line per entry: a run of line breaks between two parts becomes one
  // blank ("(0x62)\n\nError binding" reads "(0x62) Error binding"); at either
  // end, or beside a blank already there, it just goes.
  virtual std::string SanitizeText(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    bool pendingBreak = false;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        pendingBreak = true;
        continue;
      }
      if (pendingBreak && !s.empty() && s.back() != ' ' && s.back() != '\t' && c != ' ' && c != '\t') s.push_back(' ');
      pendingBreak = false;
      s.push_back(c);
    }
    return s;
  }

  bool IsOpen() {
    VmCritSecLock lock(m_cs);
    return m_file.IsOpen();
  }

 protected:
  // Runs f under the log lock; any error becomes false.
  template <class F>
  bool Guarded(F&& f) {
    try {
      VmCritSecLock lock(m_cs);
      try {
        return f();
      } catch (...) {
        return false;
      }
    } catch (...) {
      return false;
    }
  }

  // After opening: to the end; an empty file gets the header and a line end,
  // flushed at once.
  bool StartFile() {
    m_file.SeekToEnd();
    if (m_file.GetSize() == 0) {
      if (!m_file.Write(GetHeader() + m_lineEnd)) return false;
      m_file.Flush();
    }
    return true;
  }

  bool WriteLine(const std::string& tag, const std::string& text) {
    if (!m_file.IsOpen()) return false;
    // One write call per line, so lines of different threads never mix.
    return m_file.Write(GetLinePrefix() + tag + SanitizeText(text) + m_lineEnd);
  }

  CRITICAL_SECTION m_cs;
  std::string m_lineEnd = "\r\n";
  VmFileWrite m_file;
};

}  // namespace Error
