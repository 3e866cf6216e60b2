/*
 * Sets up the program's log: where its files lie, the header with the program version, the prefix
 * of a line, and a banner written on construction. The log is opened before the banner goes out
 * through LogInfo.
 */
#include "CLogFile.h"

#include "CFileVersionInfo.h"

#include <chrono>
#include <ctime>

CLogFile::CLogFile() : VmLogFileManaged2T("Logs", "txt") {
  OpenManaged();
  const std::string dashes(81, '-');
  LogInfo(std::string());
  LogInfo(std::string());
  LogInfo(std::string());
  LogInfo(dashes);
  LogInfo(std::string("  New synchronization session "));
  LogInfo(dashes);
  LogInfo(std::string());
}

std::string CLogFile::GetProgramVersion() {
  // All zero when the program file carries no version record.
  CFileVersionInfo info;
  // A null module stands for the running program's own file.
  info.Create(VmFsPath::GetModuleFilePath(nullptr));
  return info.GetFileVersionString();
}

std::string CLogFile::GetHeader() {
  const std::string dashes(77, '-');
  return dashes + "\r\n" + FormatStr("%s %s log file\r\n", "Velmora Pairwell", GetProgramVersion().c_str()) + dashes +
         "\r\n";
}

std::string CLogFile::GetLinePrefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(Platform::Now());
  std::tm tm {};
  // The reentrant form fills a local tm, so threads that log at once share no buffer.
  localtime_r(&now, &tm);
  char time[32];
  std::strftime(time, sizeof(time), "%y.%m.%d %H:%M:%S ", &tm);
  return FormatStr("%s %d ", time, static_cast<int>(GetCurrentThreadId()));
}

void CLogFile::CreateManager() {
  // A manager that exists is kept, so a repeated call changes nothing.
  if (m_manager) return;
  // A missing application-data folder leaves the relative Pairwell/Logs.
  VmFsPath folder = VmFsPath::GetAppDataFolder("Velmora");
  folder.Append("Pairwell");
  folder.Append(m_folderName);
  m_manager = new Error::VmLogFileManager(folder, 10, 0x200000, m_extension);
}
